// The shell host a daemon builds for its own routes reaches shells through that daemon's broker,
// on the socket names and in the socket folder the daemon was given (here not the home's):
// a wake relaunches a persistent stdin shell as a session of this broker, and a peer's command
// is typed into that session.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qel/daemon/assembly/tests/routed_daemon.hpp"
#include "qel/net/records/ndjson.hpp"
#include "qel/net/records/rest.hpp"
#include "qel/net/records/shell_link.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;

class OwnShellHost : public testing::RoutedDaemon {
 protected:
  void SetUp() override {
    RoutedDaemon::SetUp();
    // Nothing answers the home's own broker name in the per-user socket folder: only the
    // daemon's socket reaches a broker.
    ASSERT_NE(daemon().socket().name, HomeSocketNames::for_home(home()).broker);
    adapter("typed",
            "spawn = \"cat\"\npersistent = true\ncommand_receipt = \"stdin\"\n"
            "[shell.capabilities.open]\n");
    start_dispatch_with(std::nullopt);
  }

  // The endpoints of the daemon's broker sessions.
  std::vector<std::string> broker_endpoints() {
    BrainConn link = home_.broker().connect();
    auto sessions = link.sessions();
    EXPECT_TRUE(sessions.ok()) << sessions.error().message;
    std::vector<std::string> endpoints;
    if (sessions)
      for (const auto& s : *sessions) endpoints.push_back(s.endpoint);
    return endpoints;
  }
};

TEST_F(OwnShellHost, AWakeRelaunchesAStdinShellOnThisDaemonsBrokerAndCommandsReachIt) {
  session("alpha", "suspended");
  shell("alpha", "idle", "typed", "offline");

  const auto woke =
      ask(net::encode_ndjson_line(net::RestRecord{net::RestRequest{"alpha", "wake", "op-1"}}));
  EXPECT_EQ(woke.bytes,
            net::encode_ndjson_line(net::RestRecord{net::RestReply{"edge", "suspended->active"}}));
  EXPECT_EQ(broker_endpoints(), std::vector<std::string>{"alpha/shells/idle"});
  EXPECT_TRUE(running_shell("alpha", "idle"));
  EXPECT_TRUE(fs::exists(shell_dir("alpha", "idle") / "link.token"));

  // Bound, as the shell itself would report; a peer's command is typed into its session.
  shell("alpha", "idle", "typed", "online");
  const auto typed = ask(net::encode_ndjson_line(
      net::ShellLinkRecord{net::ShellLinkRequest{"alpha", "idle", "cmd", {"open"}, "op-2"}}));
  EXPECT_NE(typed.bytes.find("spooled op=open at idle; 1 frame(s) via stdin"), std::string::npos)
      << typed.bytes;
}

}  // namespace
}  // namespace qel::daemon
