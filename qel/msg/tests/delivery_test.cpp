/*
 * Runs message delivery against real loopback sockets and session directories in a scratch home.
 * Each test builds the state that steers the choice: a session directory with an info.json, a row
 * in the agent listing, and a socket that listens or refuses. The outcome is then compared with
 * what the socket received or the spool holds. Later tests cover a stalled reader, a failing
 * spool, a second owlery and the readiness rules.
 */
#include "qel/msg/delivery.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "qel/store/agent_listing.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/session_dir.hpp"
#include "qel/store/spool.hpp"
#include "testing/loopback_socket.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"

namespace qel::msg {
namespace {

namespace fs = std::filesystem;

// Beyond the range of a signed 32-bit pid, so no running process can have it.
constexpr int64_t kDeadPid = 4000000000;

// A loopback socket: listening (an agent) or only bound (a port that refuses).
class LoopbackSocket {
 public:
  // Once listening, the kernel completes connections from the backlog even if accept is never
  // called; the stalled-reader test relies on this.
  explicit LoopbackSocket(bool listening) {
    if (listening) ::listen(socket_.fd(), 4);
  }
  std::string address() const { return socket_.host_port(); }
  // Accepts one connection and reads until the sender closes.
  std::string accept_and_read() {
    // Blocks until a sender connects and later closes, so it has to run on another thread than the
    // delivery.
    const int conn = ::accept(socket_.fd(), nullptr, nullptr);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(conn);
    return out;
  }

 private:
  test_support::LoopbackSocket socket_{SOCK_STREAM};
};

// The members depend on their order: home_ needs scratch_, and data_home_ must be built after
// home_env_ has set QEL_HOME. Destruction runs in reverse, so the variable is restored before the
// scratch directory object goes.
class Delivery : public ::testing::Test {
 protected:
  void SetUp() override { owlery_ = home_ / "owlery"; }
  void make_session(const std::string& name, const std::string& info = R"({"pid":0})") {
    fs::create_directories(store::session_dir(data_home_.owlery_dir(), name));
    std::ofstream(store::session_info_path(data_home_.owlery_dir(), name)) << info;
  }
  // A failed ASSERT leaves only this helper, not the calling test; the test is still marked as
  // failed.
  void register_agent(const std::string& id, const std::string& address, int64_t pid) {
    auto db = store::agent_listing_open(owlery_);
    auto stmt =
        db->prepare("INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'now')");
    ASSERT_TRUE(stmt->bind(1, id).ok() && stmt->bind(2, address).ok() && stmt->bind(3, pid).ok());
    ASSERT_TRUE(stmt->run().ok());
  }
  std::vector<std::string> spooled(const std::string& name) {
    std::vector<std::string> out;
    const auto pending = store::spool_pending(
        store::session_dir(data_home_.owlery_dir(), name));  // kept alive for the loop
    for (const auto& m : pending.value()) out.push_back(m.body);
    return out;
  }
  DeliveryOutcome deliver(const std::string& name, const std::string& body,
                          DeliveryLimits limits = {}) {
    auto outcome = deliver_message(name, "sender", body, owlery_, limits);
    // The streamed text is evaluated only on failure, so error() is not called on a good result.
    // After a failure EmptyBody is just a filler return value.
    EXPECT_TRUE(outcome.ok()) << outcome.error().to_string();
    return outcome.value_or(DeliveryOutcome::EmptyBody);
  }
  test_support::ScratchDir scratch_;
  fs::path home_ = scratch_.path();
  test_support::ScopedEnv home_env_{"QEL_HOME", home_.c_str()};
  const store::DataHome data_home_ = store::DataHome::of_process();
  fs::path owlery_;
};

TEST_F(Delivery, BlankBodyDoesNothingAtAll) {
  // U+3000 is the ideographic space, which a trim of ASCII white space would leave behind. The
  // session does not exist either, so EmptyBody also shows that the body is checked first.
  EXPECT_EQ(deliver("nobody", " \t\r\n\u3000"), DeliveryOutcome::EmptyBody);
  EXPECT_FALSE(fs::exists(owlery_ / ".registry"));
}

TEST_F(Delivery, UnknownOrUnsafeSessionsAreRefused) {
  // The agent is listening and its row is valid, so only the lack of a session directory can cause
  // the refusal.
  LoopbackSocket agent(true);
  register_agent("ghost", agent.address(), ::getpid());
  EXPECT_EQ(deliver("ghost", "hi"), DeliveryOutcome::NoSuchSession);
  for (const char* name : {"..", "../x", "..-w1", "a/b", ""}) {
    EXPECT_EQ(deliver(name, "hi"), DeliveryOutcome::NoSuchSession) << name;
  }
  EXPECT_FALSE(fs::exists(home_ / "nested"));
}

TEST_F(Delivery, LiveAgentGetsOneTrimmedFrame) {
  make_session("agent");
  LoopbackSocket agent(true);
  register_agent("agent", agent.address(), ::getpid());
  std::string received;
  // The reader needs its own thread, as it returns only when the sender closes. Joining it makes
  // `received` complete and readable from this thread.
  std::thread reader([&] { received = agent.accept_and_read(); });
  EXPECT_EQ(deliver("agent", "  hello \n"), DeliveryOutcome::Delivered);
  reader.join();
  // N is 0x0f = 15: 4 for the header length, 6 for "sender" and 5 for "hello". With the 4 bytes of
  // N that makes 19, passed explicitly because the literal contains NUL bytes.
  EXPECT_EQ(received, std::string("\0\0\0\x0f\0\0\0\x06senderhello", 19));
  EXPECT_TRUE(spooled("agent").empty());
}

TEST_F(Delivery, WithoutALiveAgentTheMessageIsSpooled) {
  // No address means that no row is registered; an empty one stands for the port of the refusing
  // socket, known only at run time. row_stays is checked only where a row was registered: of
  // these, only the refused connect to a dead process loses it.
  const struct {
    const char* what;
    std::optional<std::string> address;
    int64_t pid;
    bool row_stays;
  } cases[] = {
      {"no registry row", std::nullopt, 0, false},
      {"unparsable address", "not-an-address", ::getpid(), true},
      {"not a loopback address", "192.0.2.1:9", ::getpid(), true},
      {"refused, process gone", "", kDeadPid, false},
      {"refused, process running", "", ::getpid(), true},
  };
  LoopbackSocket refusing(false);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh name per case keeps the spool and row of one case out of the next.
    const std::string name = "s" + std::to_string(n++);
    make_session(name, R"({"status":"online"})");  // the prune keeps the row itself
    if (c.address) {
      register_agent(name, c.address->empty() ? refusing.address() : *c.address, c.pid);
    }
    EXPECT_EQ(deliver(name, " queued "), DeliveryOutcome::Spooled);
    EXPECT_EQ(spooled(name), std::vector<std::string>{"queued"});
    EXPECT_TRUE(fs::exists(store::session_dir(data_home_.owlery_dir(), name) / ".has-messages"));
    if (c.address) {
      EXPECT_EQ(store::agent_listing_pid(owlery_, name).has_value(), c.row_stays);
    }
  }
}

TEST_F(Delivery, AnAgentThatNeverReadsCannotHoldTheSender) {
  make_session("stuck");
  LoopbackSocket agent(true);  // accepts (backlog) but never reads
  register_agent("stuck", agent.address(), ::getpid());
  // 16 MiB is meant to exceed what the socket buffers take, so the write stalls and hits the 20 ms
  // limit. The connect succeeded, so this shows that a failed write also falls back to the spool.
  DeliveryLimits limits;
  limits.write_timeout = std::chrono::milliseconds(20);
  EXPECT_EQ(deliver("stuck", std::string(16 << 20, 'x'), limits), DeliveryOutcome::Spooled);
}

TEST_F(Delivery, AFailedSpoolWriteIsReportedNotSpooled) {
  make_session("broken");
  // A directory occupies the path of the database file, so opening it fails. The error must come
  // back, as the message is then stored nowhere.
  fs::create_directories(store::session_dir(data_home_.owlery_dir(), "broken") /
                         "spool.db");  // cannot be a database
  auto outcome = deliver_message("broken", "sender", "hi", owlery_);
  EXPECT_FALSE(outcome.ok());
}

TEST_F(Delivery, SessionsAreFoundAndSpooledInTheOwleryGiven) {
  // A second daemon's owlery beside the data home's: its sessions are its own.
  const fs::path other = home_ / "other-daemon" / "owlery";
  // Built by hand rather than with make_session, which writes only into the data home's owlery.
  fs::create_directories(other / "elsewhere");
  std::ofstream(other / "elsewhere" / "info.json") << R"({"pid":0})";
  EXPECT_FALSE(session_dir_exists_in(data_home_.owlery_dir(), "elsewhere"));
  EXPECT_TRUE(session_dir_exists_in(other, "elsewhere"));

  auto outcome = deliver_message("elsewhere", "sender", "for the other daemon", other);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, DeliveryOutcome::Spooled);
  const auto pending = store::spool_pending(other / "elsewhere");
  ASSERT_TRUE(pending.ok());
  std::vector<std::string> bodies;
  for (const auto& m : *pending) bodies.push_back(m.body);
  EXPECT_EQ(bodies, std::vector<std::string>{"for the other daemon"});
  // Delivery to the other owlery must not leave a session directory of that name in the home.
  EXPECT_FALSE(fs::exists(store::session_dir(data_home_.owlery_dir(), "elsewhere")));

  // The reverse case: the session exists in the home, but the lookup is made in the other owlery
  // and must not fall back.
  make_session("home-only");
  outcome = deliver_message("home-only", "sender", "x", other);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, DeliveryOutcome::NoSuchSession);
}

TEST_F(Delivery, ReadinessNeedsTheMarkerAndALiveRecord) {
  make_session("r", R"({"status":"online"})");
  EXPECT_FALSE(session_ready_in(data_home_.owlery_dir(), "r"));
  EXPECT_TRUE(session_dir_exists_in(data_home_.owlery_dir(), "r"));
  // Creates an empty file; only its presence counts.
  std::ofstream(store::session_dir(data_home_.owlery_dir(), "r") / "ready");
  EXPECT_TRUE(session_ready_in(data_home_.owlery_dir(), "r"));
  // The marker is still there, so it is the offline status alone that ends readiness.
  std::ofstream(store::session_info_path(data_home_.owlery_dir(), "r"))
      << R"({"status":"offline"})";
  EXPECT_FALSE(session_ready_in(data_home_.owlery_dir(), "r"));
  // A directory without info.json does not count as a session.
  fs::create_directories(store::session_dir(data_home_.owlery_dir(), "bare"));
  EXPECT_FALSE(session_dir_exists_in(data_home_.owlery_dir(), "bare"));
}

}  // namespace
}  // namespace qel::msg
