// A trigger request only ever makes an empty file of its own: whatever else is found under the
// trigger's name (a link, a second name of another file, a FIFO, a file with content) is left
// as it is, the request neither writes through it nor waits on it, and says so as its error.

#include "qel/daemon/lifecycle/trigger_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>

#include "qel/base/read_file.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/node_secret.hpp"
#include "testing/planted_fifo.hpp"
#include "testing/returns_within.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A read error comes back as its message in angle brackets, so a failed comparison shows the
// reason and an unreadable file is not mistaken for an empty one.
std::string content(const fs::path& path) {
  auto text = read_whole_file(path);
  return text.ok() ? *text : "<" + text.error().message + ">";
}

class PlantedTrigger : public testing::Test {
 protected:
  void SetUp() override {
    auto key = store::load_or_create_node_secret_at(data_home_.node_secret_path());
    ASSERT_TRUE(key.ok());
    key_text_ = content(data_home_.node_secret_path());
    // Makes sure that key_text_ holds a key and not the bracketed error text of content(), since
    // later checks compare against it and write it back.
    ASSERT_EQ(key_text_.size(), 64u);
    outside_.write("notes.txt", "the user's own file");
  }

  fs::path outside(const char* name) const { return outside_.path() / name; }

  // Both requests, each against what is planted at its own name.
  struct Trigger {
    // Has to equal the file name that `path` yields: the tests write the file by this name and
    // look for it in the error's message.
    const char* name;
    fs::path (*path)(const fs::path& identity_dir);
    IoStatus (*request)(const fs::path& identity_dir);
  };
  static constexpr Trigger kTriggers[] = {
      {"advertise-now", advertise_now_path, request_advertise_now},
      {"sync-pull-now", sync_pull_now_path, request_sync_pull_now},
  };

  // The order of these members matters: QEL_HOME points at the scratch directory before data_home_
  // is built, and identity_ is derived from data_home_. Moved up, data_home_ could name the real
  // home of whoever runs the test.
  test_support::ScratchDir home_;
  test_support::ScopedEnv home_env_{"QEL_HOME", home_.path().c_str()};
  const store::DataHome data_home_ = store::DataHome::of_process();
  const fs::path identity_ = data_home_.identity_dir();
  test_support::ScratchDir outside_;
  std::string key_text_;
};

TEST_F(PlantedTrigger, ALinkOrSecondNameIsNeverWrittenThroughAndIsTheRequestsError) {
  // ELOOP is what open() reports under O_NOFOLLOW when the last component is a symbolic link,
  // whether or not its target exists.
  const auto link_refused = [](const IoError& e) { return e.sys_errno == ELOOP; };
  // A hard link looks like any regular file when opened; the link count is what gives it away. The
  // original name plus the planted one make 2.
  const auto second_name = [](const IoError& e) {
    return e.kind == IoKind::InvalidInput && e.message.ends_with("has 2 hard links");
  };
  // Each case pairs what is planted with the error it must lead to. The relative link resolves
  // against the trigger's own directory, which also holds node.key. The last case is a dangling
  // link, where a create that followed it would make a new file outside the home.
  const struct {
    const char* what;
    std::function<void(const fs::path& trigger)> plant;
    std::function<bool(const IoError&)> error;
  } plants[] = {
      {"a link to the node key",
       [&](const fs::path& t) { fs::create_symlink(data_home_.node_secret_path(), t); },
       link_refused},
      {"a relative link to the node key",
       [&](const fs::path& t) { fs::create_symlink("node.key", t); }, link_refused},
      {"a second name of the node key",
       [&](const fs::path& t) { fs::create_hard_link(data_home_.node_secret_path(), t); },
       second_name},
      {"a link out of the home",
       [&](const fs::path& t) { fs::create_symlink(outside("notes.txt"), t); }, link_refused},
      {"a second name of a file out of the home",
       [&](const fs::path& t) { fs::create_hard_link(outside("notes.txt"), t); }, second_name},
      {"a link to where nothing is yet",
       [&](const fs::path& t) { fs::create_symlink(outside("made-by-us"), t); }, link_refused},
  };
  for (const Trigger& trigger : kTriggers) {
    for (const auto& plant : plants) {
      SCOPED_TRACE(std::string(trigger.name) + ": " + plant.what);
      std::error_code ignored;
      // Removes just the planted name, not the file behind a link. If it stayed, planting the next
      // case would throw because the name is taken.
      fs::remove(trigger.path(identity_), ignored);
      home_.write("identity/node.key", key_text_);  // as it was, whatever an earlier case did
      plant.plant(trigger.path(identity_));
      const IoStatus requested = trigger.request(identity_);
      ASSERT_FALSE(requested.ok()) << "left alone is reported";
      EXPECT_TRUE(plant.error(requested.error())) << requested.error().message;
      EXPECT_NE(requested.error().message.find(trigger.name), std::string::npos)
          << requested.error().message;
      EXPECT_EQ(content(data_home_.node_secret_path()), key_text_) << "the node key is intact";
      EXPECT_TRUE(store::load_node_secret_at(data_home_.node_secret_path()).has_value());
      EXPECT_EQ(content(outside("notes.txt")), "the user's own file");
      // symlink_status does not follow links, so even a dangling link left at this path would
      // count as something made there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside("made-by-us")))) << "nothing made there";
    }
  }
}

TEST_F(PlantedTrigger, AFifoIsAnsweredAtOnce) {
  fs::create_directories(data_home_.identity_dir());
  for (const Trigger& trigger : kTriggers) {
    SCOPED_TRACE(trigger.name);
    // Opening a FIFO for writing blocks while nobody has it open for reading, so a request that
    // simply opened the name would hang; hence the time limit around the call.
    test_support::PlantedFifo fifo(trigger.path(identity_));
    std::optional<IoStatus> requested;
    EXPECT_TRUE(test_support::returns_within(
        1s, [&] { requested = trigger.request(identity_); }, [&] { fifo.release_waiters(); }));
    // Stays empty if the request never came back with a result, so this has to be checked before
    // the status is read.
    ASSERT_TRUE(requested.has_value());
    ASSERT_FALSE(requested->ok()) << "left alone is reported";
    EXPECT_EQ(requested->error().sys_errno, EINVAL);
    // lstat looks at the name without opening it, so the check itself can't block on the FIFO.
    struct stat st {};
    ASSERT_EQ(::lstat(trigger.path(identity_).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left as it was";
  }
}

TEST_F(PlantedTrigger, AFileWithContentIsNotEmptiedButReported) {
  // Only an empty trigger is ours to make; a file holding something is someone's, and its
  // presence already asks for the step.
  for (const Trigger& trigger : kTriggers) {
    SCOPED_TRACE(trigger.name);
    home_.write(fs::path("identity") / trigger.name, "left here");
    const IoStatus requested = trigger.request(identity_);
    ASSERT_FALSE(requested.ok());
    EXPECT_EQ(requested.error().kind, IoKind::InvalidData);
    EXPECT_EQ(requested.error().message, trigger.path(identity_).string() + " is not empty");
    EXPECT_EQ(content(trigger.path(identity_)), "left here");
    // Taking does not look at the content: a file that holds something counts as a set trigger and
    // is deleted. That frees the name for the request that follows.
    EXPECT_TRUE(take_trigger_file(trigger.path(identity_)));
    EXPECT_TRUE(trigger.request(identity_).ok());
    EXPECT_EQ(content(trigger.path(identity_)), "") << "an absent trigger is made empty";
    EXPECT_TRUE(trigger.request(identity_).ok()) << "an empty trigger of its own is fine";
  }
}

}  // namespace
}  // namespace qel::daemon
