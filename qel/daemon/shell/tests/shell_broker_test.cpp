// Shells that take their commands on standard input, as sessions of a real broker.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "qel/daemon/protocol/codec.hpp"
#include "qel/daemon/protocol/frame.hpp"
#include "qel/daemon/protocol/msg_events.hpp"
#include "qel/daemon/protocol/msg_session.hpp"
#include "qel/daemon/shell/link_token.hpp"
#include "qel/daemon/shell/shell_process.hpp"
#include "qel/daemon/shell/shellhost.hpp"
#include "qel/daemon/shell/tests/shell_test_support.hpp"
#include "qel/daemon/testing/broker_fixture.hpp"
#include "qel/platform/process_info.hpp"
#include "qel/store/session_dir.hpp"
#include "qel/store/shellinfo.hpp"
#include "qel/store/spool.hpp"
#include "testing/eventually.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::manifest::CommandReceipt;
using shell_test::read_text;

// Pairs a real broker and real shell scripts with a simulated host clock, so that long grace times
// can be tested quickly. The daemon check is a stub that counts its calls and returns an answer
// each test can change.
class StdinShellTest : public broker_test::BrokerFixture {
 protected:
  void SetUp() override {
    start();
    // close_shell reads this record and sets it offline, so it must exist before a test closes the
    // shell.
    ASSERT_TRUE(store::write_shell_info(dir(), store::ShellInfo{"Shell", "alice", "term-adapter",
                                                                "online", std::nullopt})
                    .ok());
  }

  ShellHost host() {
    ShellHost::Config config;
    config.socket_dir = sock_dir();
    config.sockets = HomeSocketNames::for_hash("0000000000000000");
    config.sockets.broker = "broker.sock";
    config.logger = std::make_shared<NullLogger>();
    config.ensure_daemon = [this] {
      ++daemon_checks_;
      // Read at each call through this, so a test can change the answer after the host has been
      // built.
      return daemon_answer_;
    };
    // Reading the clock adds nothing to it; time moves only through the sleep below.
    config.steady_now_ms = [this] { return fake_ms_ += 0; };
    config.sleep = [this](std::chrono::milliseconds d) {
      // The full requested time is added while the thread really sleeps about 1 ms. One 50 ms poll
      // therefore costs around 1 ms, which still gives the real shell process a chance to run.
      fake_ms_ += static_cast<uint64_t>(d.count());
      std::this_thread::sleep_for(1ms);
    };
    return ShellHost(std::move(config));
  }
  fs::path owlery() const { return dir_.path() / "owlery"; }
  fs::path dir() const { return store::shell_dir(owlery(), "alice", "term"); }

  // A shell that appends every line it reads to `typed_` and ends on a close event.
  ShellTable recording_table() {
    // Echo is turned off so that the terminal does not repeat typed lines as output. "IFS= read
    // -r" keeps leading blanks and backslashes, which lets the tests compare the recorded text
    // with the sent text exactly.
    auto script = dir_.write("recorder.sh",
                             "#!/bin/sh\nstty -echo\nwhile IFS= read -r l; do\n"
                             "  printf '%s\\n' \"$l\" >> '" +
                                 typed_.string() +
                                 "'\n"
                                 "  case \"$l\" in *shell_close*) exit 0;; esac\ndone\n");
    // The spawn template runs the script directly, so it needs the execute permission.
    fs::permissions(script, fs::perms::owner_all);
    ShellTable table;
    table.spawn = script.string() + " {id} {link_token}";
    table.command_receipt = CommandReceipt::Stdin;
    return table;
  }
  // Waits (bounded) until the shell has written `lines` lines.
  std::string await_typed(size_t lines) {
    std::string text;
    (void)test_support::eventually([&] {
      // The last text read is returned even when the wait times out, so a missing line shows up as
      // a mismatch in the caller's comparison.
      text = read_text(typed_);
      return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
    });
    return text;
  }
  std::vector<std::string> endpoints() {
    // The broker changes its session map from its own threads, so the endpoints are copied out
    // under its lock.
    MutexLock lock(broker_->sessions()->mu);
    std::vector<std::string> out;
    for (const auto& [id, entry] : broker_->sessions()->entries) out.push_back(entry->endpoint);
    return out;
  }

  fs::path typed_ = dir_.path() / "typed";
  int daemon_checks_ = 0;
  // A default IoStatus is a success, so the daemon counts as running until a test says otherwise.
  IoStatus daemon_answer_;
  uint64_t fake_ms_ = 0;
};

TEST_F(StdinShellTest, StartsAsABrokerSessionAndGetsItsSpooledLinesTyped) {
  ShellHost shells = host();
  const ShellTable table = recording_table();
  auto pid = shells.launch_shell(owlery(), "alice", "term", "term-adapter", table);
  ASSERT_TRUE(pid.ok()) << pid.error();
  EXPECT_EQ(daemon_checks_, 1);
  EXPECT_GT(*pid, 0u);
  EXPECT_EQ(read_text(dir() / kShellPidFile), std::to_string(*pid));
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"alice/shells/term"}));

  // Read now and kept, because close_shell deletes the token file and the expected close line is
  // computed after that.
  const std::string token = *read_link_token(dir());
  const std::string first = shell_close_proof(
      link_key(token), shell_command_event("alice", "open", json::Value::object()));
  const std::string second = shell_close_proof(
      link_key(token), shell_command_event("alice", "list", json::Value::object()));
  ASSERT_TRUE(spool_to_shell(owlery(), "alice", "term", first).ok());
  ASSERT_TRUE(spool_to_shell(owlery(), "alice", "term", second).ok());
  auto delivered = shells.channel().deliver_to_shell(owlery(), "alice", "term");
  ASSERT_TRUE(delivered.ok()) << delivered.error();
  EXPECT_EQ(*delivered, 2u);
  EXPECT_TRUE(store::spool_pending(dir())->empty());
  // Comparing the whole text checks the order as well: the rows are typed as they were spooled,
  // each ending in a single newline.
  EXPECT_EQ(await_typed(2), first + "\n" + second + "\n");

  // Nothing pending: no broker contact at all, even with no broker to reach.
  ShellChannel unreachable({sock_dir(), "no-broker.sock", [] { return IoStatus{}; }, 1000ms,
                            std::make_shared<NullLogger>()});
  // This broker name has no listener, so a connection attempt would give an error; the result 0
  // shows that the empty spool ended the call first.
  EXPECT_EQ(*unreachable.deliver_spooled("no-broker.sock", owlery(), "alice", "term"), 0u);

  // Close: the signed close event is spooled and typed, and the shell ends by itself.
  ShellTable closing = table;
  closing.pre_close = "goodbye";
  // Ten minutes of simulated time, far more than the script needs to end on the close line. Had
  // the shell ignored it, the clock would have reached 600000 and the check on fake_ms_ below
  // would fail.
  closing.close_timeout_ms = 600000;
  ASSERT_TRUE(shells.close_shell(owlery(), "alice", "term", &closing).ok());
  const std::string close_line =
      shell_close_proof(link_key(token), shell_close_event("alice", "goodbye"));
  EXPECT_EQ(await_typed(3), first + "\n" + second + "\n" + close_line + "\n");
  EXPECT_TRUE(store::spool_pending(dir())->empty());
  EXPECT_LT(fake_ms_, 600000u) << "the shell ended within its grace";
  EXPECT_EQ(store::read_shell_info(dir())->status, "offline");
  // The broker drops the session on its own time after the program ends, so this is polled, not
  // checked once.
  EXPECT_TRUE(broker_test::eventually([&] { return endpoints().empty(); }));
}

TEST_F(StdinShellTest, DeliveryFailuresLeaveTheRowsPending) {
  ShellHost shells = host();
  // Plain unsigned text is enough here, since the channel passes row bodies on without looking
  // into them.
  ASSERT_TRUE(spool_to_shell(owlery(), "alice", "term", "line one").ok());
  // No session of the shell's endpoint.
  auto none = shells.channel().deliver_to_shell(owlery(), "alice", "term");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no broker session for alice/shells/term (shell offline?)");
  EXPECT_EQ(store::spool_pending(dir())->size(), 1u);

  // No broker.
  auto unreachable = shells.channel().deliver_spooled("no-broker.sock", owlery(), "alice", "term");
  ASSERT_FALSE(unreachable.ok());
  // rfind with position 0 tests for a prefix; the cause after it comes from the system and is left
  // open.
  EXPECT_EQ(unreachable.error().rfind("broker connect: ", 0), 0u) << unreachable.error();

  // The daemon cannot be started.
  daemon_answer_ = Err{IoError::make(IoKind::TimedOut, "daemon did not come up")};
  auto down = shells.channel().deliver_to_shell(owlery(), "alice", "term");
  EXPECT_EQ(down.error(), "daemon start: daemon did not come up");
  auto launch = shells.launch_shell(owlery(), "alice", "term", "a", recording_table());
  EXPECT_EQ(launch.error(), "daemon start: daemon did not come up");
  // The daemon check comes before the token is parked, so the failed launch leaves no token file
  // behind.
  EXPECT_FALSE(fs::exists(dir() / kLinkTokenFile));
  // One row was spooled, and it is still pending after the missing session, the missing broker and
  // the failed daemon start.
  EXPECT_EQ(store::spool_pending(dir())->size(), 1u);
}

// A broker stand-in: takes one connection, reads its hello and its session list, answers with
// session 7, "alice/shells/term", then leaves the connection to `rest`.
std::thread stand_in_broker(platform::LocalListener& listener,
                            std::function<void(platform::LocalStream&)> rest) {
  // The listener is captured by reference, so it must outlive the thread; callers join the thread
  // before the listener goes out of scope. The callback is moved in and is owned by the thread.
  return std::thread([&listener, rest = std::move(rest)] {
    auto conn = listener.accept();
    if (!conn.ok()) return;
    (void)read_frame(*conn);  // hello
    (void)read_frame(*conn);  // sessions
    SessionsReply reply;
    reply.sessions.push_back(SessionInfo{7, "alice/shells/term", 0, std::nullopt});
    (void)write_frame(*conn, record_envelope(reply));
    rest(*conn);
  });
}

TEST_F(StdinShellTest, ASessionThatNeverAcknowledgesCannotHoldTheDelivery) {
  // A broker stand-in that answers the session list and then nothing.
  const std::string name = "silent.sock";
  auto listener = platform::listen_local_in(sock_dir(), name);
  ASSERT_TRUE(listener.ok());
  std::thread server = stand_in_broker(*listener, [](platform::LocalStream& conn) {
    char buf[256];
    while (true) {
      // Reads and drops whatever the channel sends, including the typed line, until the channel
      // closes its end.
      auto n = conn.read_some(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
    }
  });
  ASSERT_TRUE(spool_to_shell(owlery(), "alice", "term", "line").ok());
  // The 100 ms deadline replaces the 30 second default, so the test ends soon after the line goes
  // unanswered.
  ShellChannel channel(
      {sock_dir(), name, [] { return IoStatus{}; }, 100ms, std::make_shared<NullLogger>()});
  auto result = channel.deliver_spooled(name, owlery(), "alice", "term");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "read: brain IPC read deadline elapsed");
  EXPECT_EQ(store::spool_pending(dir())->size(), 1u);
  listener->stop();
  // The channel's connection is gone, so the stand-in's read ends.
  server.join();
}

TEST_F(StdinShellTest, ALineTheProgramEndedOnIsMarkedEvenWhenItsExitOvertakesTheAck) {
  // A broker stand-in whose program ends on the second line: the exit is announced before
  // that line's acknowledgement, as the broker's exit watcher may do.
  const std::string name = "exiting.sock";
  auto listener = platform::listen_local_in(sock_dir(), name);
  ASSERT_TRUE(listener.ok());
  std::thread server = stand_in_broker(*listener, [](platform::LocalStream& conn) {
    int inputs = 0;
    for (;;) {
      auto frame = read_frame(conn);
      if (!frame.ok()) break;
      // Frames that are not input, such as the attach request, are skipped without an answer and
      // do not count.
      if (frame->kind != InputReq::kind) continue;
      auto input = read_record<InputReq>(frame->payload);
      if (!input.ok() || !input->op_id) break;
      // For the second input the exit frame is written first and the acknowledgement follows on
      // the same connection, which fixes the order that a real broker produces only now and then.
      if (++inputs == 2) (void)write_frame(conn, record_envelope(ExitEvent{7, 0}));
      (void)write_frame(conn, applied_event_envelope(7, *input->op_id, true));
    }
  });
  for (const char* line : {"one", "two", "three"}) {
    ASSERT_TRUE(spool_to_shell(owlery(), "alice", "term", line).ok());
  }
  // A deadline of 60 seconds keeps a timeout from deciding the result, which must come from the
  // exit event.
  ShellChannel channel(
      {sock_dir(), name, [] { return IoStatus{}; }, 60000ms, std::make_shared<NullLogger>()});
  auto result = channel.deliver_spooled(name, owlery(), "alice", "term");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "shell binary exited mid-delivery");
  auto pending = store::spool_pending(dir());
  // "one" is acknowledged normally; "two" is marked although the exit came first; the delivery
  // then stops, so "three" is not sent and remains.
  ASSERT_EQ(pending->size(), 1u) << "the two lines the program took are marked";
  EXPECT_EQ(pending->front().body, "three");
  listener->stop();
  server.join();
}

}  // namespace
}  // namespace qel::daemon
