/*
 * Checks the spelling of rest states, how a state is read back from a session's record, and the
 * empty files used as triggers. The record tests write with store::write_info and read the same
 * directory with read_session_rest_state. The trigger tests set QEL_HOME before asking DataHome
 * for its paths, because those come from the process environment, and then alternate requests and
 * takes.
 */
#include "qel/daemon/lifecycle/rest_state.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "qel/daemon/lifecycle/trigger_files.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/info.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;

TEST(RestState, TextsMatchExactly) {
  // The round trip only shows that name and parser agree; the literal below pins the spelling
  // itself.
  for (RestState s : {RestState::Active, RestState::Dormant, RestState::Suspended})
    EXPECT_EQ(parse_rest_state(rest_state_name(s)), s);
  EXPECT_EQ(rest_state_name(RestState::Suspended), "suspended");
  EXPECT_EQ(rest_state_debug_name(RestState::Dormant), "Dormant");
  // Parsing neither trims nor folds case, so the debug name is refused as stored text.
  for (const char* other : {"Dormant", " active", "active\n", "", "asleep"})
    EXPECT_FALSE(parse_rest_state(other).has_value()) << other;
}

TEST(RestState, ReadFromASessionRecord) {
  test_support::ScratchDir dir;
  auto record = [&](std::optional<std::string> state) {
    auto info = store::InfoJson::make("s", "0", 1, "sid", "ready_agent");
    info.rest_state = std::move(state);
    info.dormant_since_ms = 11;
    info.auto_suspend_after_ms = 22;
    EXPECT_TRUE(store::write_info(dir.path(), info).ok());
  };
  record("dormant");
  EXPECT_EQ(read_session_rest_state(dir.path()), (SessionRestState{RestState::Dormant, 11, 22}));
  record("Dormant");
  // An unknown spelling, an absent state and a missing directory all give the same empty result.
  EXPECT_FALSE(read_session_rest_state(dir.path()).has_value());
  record(std::nullopt);
  EXPECT_FALSE(read_session_rest_state(dir.path()).has_value());
  EXPECT_FALSE(read_session_rest_state(dir.path() / "missing").has_value());
}

TEST(TriggerFiles, RequestsCollapseAndATakeSaysWhetherOneWasSet) {
  test_support::ScratchDir home;
  test_support::ScopedEnv home_env("QEL_HOME", home.path().c_str());
  const fs::path identity = store::DataHome::of_process().identity_dir();
  EXPECT_EQ(advertise_now_path(identity), home.path() / "identity" / "advertise-now");
  EXPECT_EQ(sync_pull_now_path(identity), home.path() / "identity" / "sync-pull-now");

  EXPECT_TRUE(request_advertise_now(identity).ok());  // creates the identity directory
  // The second request finds the file already set and still succeeds, so one take uses up both.
  EXPECT_TRUE(request_advertise_now(identity).ok());
  EXPECT_TRUE(take_trigger_file(advertise_now_path(identity)));
  EXPECT_FALSE(take_trigger_file(advertise_now_path(identity)));

  EXPECT_FALSE(take_sync_pull_now(sync_pull_now_path(identity)));
  EXPECT_FALSE(fs::exists(sync_pull_now_path(identity))) << "a take creates nothing";
  EXPECT_TRUE(request_sync_pull_now(identity).ok());
  EXPECT_TRUE(fs::exists(sync_pull_now_path(identity)));
  // The file's existence is the whole message; it carries no content.
  EXPECT_EQ(fs::file_size(sync_pull_now_path(identity)), 0u);
  EXPECT_TRUE(take_sync_pull_now(sync_pull_now_path(identity)));
  EXPECT_FALSE(fs::exists(advertise_now_path(identity))) << "the two triggers are apart";

  // A request that cannot write (its directory is a file) is an error, not fatal.
  home.write("file", "x");
  EXPECT_FALSE(request_trigger_file(home.path() / "file" / "advertise-now").ok());
  EXPECT_FALSE(take_trigger_file(home.path() / "file" / "advertise-now"));
}

}  // namespace
}  // namespace qel::daemon
