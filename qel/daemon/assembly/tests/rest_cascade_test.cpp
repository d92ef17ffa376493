// A session's shells follow its rest state through the daemon's own route table: a peer's
// suspend closes the online ones, a wake (a peer's, or an attachment taking control) relaunches
// the offline persistent ones, and what cannot be relaunched is reported.

#include <gtest/gtest.h>

#include <filesystem>

#include "qel/daemon/assembly/tests/routed_daemon.hpp"
#include "qel/daemon/lifecycle/trigger_files.hpp"
#include "qel/net/records/attach.hpp"
#include "qel/net/records/ndjson.hpp"
#include "qel/net/records/rest.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using net::RestRecord;
using test_support::eventually;

const std::string kHttpRefused =
    "command_receipt=http is not implemented yet — spawn refused (an unimplemented mode never "
    "falls back silently)";

class RestCascade : public testing::RoutedDaemon {
 protected:
  void SetUp() override {
    RoutedDaemon::SetUp();
    adapter("keep", "spawn = \"sleep 300\"\npersistent = true\n");
    adapter("once", "spawn = \"sleep 300\"\n");
    adapter("web", "spawn = \"sleep 300\"\npersistent = true\ncommand_receipt = \"http\"\n");
    start_dispatch();
  }

  // A peer's rest request for `endpoint`, through the dispatcher: the reply line it got.
  std::string rest(const std::string& endpoint, const std::string& event) {
    auto reply = ask(net::encode_ndjson_line(RestRecord{net::RestRequest{endpoint, event, "op"}}));
    EXPECT_TRUE(reply.ended);
    return reply.bytes;
  }
  static std::string edge(const std::string& detail) {
    return net::encode_ndjson_line(RestRecord{net::RestReply{"edge", detail}});
  }
  bool ended(const RecordedPid& pid) {
    return eventually([&] { return !recorded_process_alive(pid); });
  }
};

TEST_F(RestCascade, APeersSuspendClosesTheOnlineShellsAndItsWakeRelaunchesThePersistentOnes) {
  session("alpha", "active");
  online_shell("alpha", "live", "keep");
  shell("alpha", "idle", "keep", "offline");
  shell("alpha", "transient", "once", "offline");
  shell("alpha", "web", "web", "offline");
  online_shell("beta", "other", "keep");  // another session's shell
  const auto live = read_pid_file(shell_dir("alpha", "live") / kShellPidFile, true);
  ASSERT_TRUE(live && recorded_process_alive(*live));

  EXPECT_EQ(rest("alpha", "suspend"), edge("active->suspended"));
  EXPECT_EQ(rest_state("alpha"), "suspended");
  EXPECT_TRUE(ended(*live));
  EXPECT_EQ(shell_status("alpha", "live"), "offline");
  EXPECT_FALSE(fs::exists(shell_dir("alpha", "live") / kShellPidFile));
  EXPECT_FALSE(running_shell("alpha", "idle"));  // a suspend starts nothing
  EXPECT_TRUE(running_shell("beta", "other"));
  EXPECT_EQ(shell_status("beta", "other"), "online");

  EXPECT_EQ(rest("alpha", "wake"), edge("suspended->active"));
  EXPECT_EQ(rest_state("alpha"), "active");
  // Both persistent shells run again, each with a fresh link token; the record turns online
  // only when the shell binds, which is the shell's own doing.
  for (const std::string shell : {"live", "idle"}) {
    SCOPED_TRACE(shell);
    EXPECT_TRUE(running_shell("alpha", shell));
    EXPECT_TRUE(fs::exists(shell_dir("alpha", shell) / "link.token"));
    EXPECT_EQ(shell_status("alpha", shell), "offline");
  }
  EXPECT_FALSE(running_shell("alpha", "transient"));
  EXPECT_TRUE(log_->contains("SHELL_CASCADE_WARN:alpha: web: relaunch: " + kHttpRefused))
      << ::testing::PrintToString(log_->lines());
}

TEST_F(RestCascade, AnAttachmentThatTakesControlWakesTheSessionAndRelaunchesItsPersistentShells) {
  session("alpha", "suspended");
  shell("alpha", "idle", "keep", "offline");
  shell("alpha", "web", "web", "offline");
  const uint64_t session = broker_session({"sleep", "300"}, "alpha");

  // The stream stays open: the peer holds control until it finishes its side.
  const auto pair = home_.peer().open_with(
      net::encode_ndjson_line(
          net::AttachRecord{net::AttachRequest{session, 0, net::AttachIntent::Control}}),
      false);
  // Asked of the pump once the whole transition, its cascade included, is through.
  ASSERT_TRUE(
      eventually([&] { return fs::exists(advertise_now_path(home_.data_home().identity_dir())); }));
  EXPECT_EQ(rest_state("alpha"), "active");
  const auto relaunched = running_shell("alpha", "idle");
  EXPECT_TRUE(relaunched);
  EXPECT_TRUE(log_->contains("SHELL_CASCADE_WARN:alpha: web: relaunch: " + kHttpRefused))
      << ::testing::PrintToString(log_->lines());

  // Letting go lets the session rest; a dormant session keeps its shells running.
  home_.peer().send(pair, "", true);
  EXPECT_TRUE(read_reply(pair).ended);
  EXPECT_TRUE(eventually([&] { return rest_state("alpha") == "dormant"; }));
  EXPECT_EQ(running_shell("alpha", "idle"), relaunched);
}

}  // namespace
}  // namespace qel::daemon
