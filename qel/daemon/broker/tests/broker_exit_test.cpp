// A session's exit reaches every subscriber behind all of its output, and a subscriber that
// stopped reading holds up neither the exit nor the removal of the session; the broker's
// writes to it are bounded.

#include <gtest/gtest.h>
#include <poll.h>

#include <fstream>
#include <thread>

#include "qel/daemon/testing/broker_fixture.hpp"

namespace qel::daemon {
namespace {

using broker_test::BrokerFixture;
using broker_test::eventually;
using broker_test::TestClient;
using namespace std::chrono_literals;

class BrokerExit : public BrokerFixture {
 protected:
  // A program that waits for the file "go", prints `letters` letters (no byte the terminal
  // rewrites, so every subscriber can count them) and then runs `then`.
  std::string gated_printer(size_t letters, const std::string& then = "exit 0") {
    auto data = dir_.path() / "data.txt";
    std::string block(letters, 'a');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    std::ofstream(data, std::ios::binary) << block;
    std::string script = "while [ ! -e '" + gate().string() + "' ]; do sleep 0.01; done; cat '" +
                         data.string() + "'; " + then;
    json::Value args = json::Value::array();
    args.push_back("-c");
    args.push_back(script);
    json::Value req = json::Value::object();
    req.set("program", "sh");
    req.set("args", std::move(args));
    req.set("rows", json::Value::uint(24));
    req.set("cols", json::Value::uint(80));
    return json::to_text(req);
  }
  std::filesystem::path gate() const { return dir_.path() / "go"; }
  void open_gate() { std::ofstream(gate()) << "go"; }

  void subscribe_viewer(TestClient& c, uint64_t id) {
    c.send_json("subscribe",
                R"({"session_id":)" + std::to_string(id) + R"(,"from_seq":0,"intent":"viewer"})");
    ASSERT_EQ(c.expect("subscribed").payload.find("role")->as_string(), "viewer");
  }
  bool session_listed(TestClient& c) {
    c.send("sessions");
    return !c.expect("sessions-reply").payload.find("sessions")->as_array().empty();
  }
};

// The output bytes a connection decodes before its exit event; -1 when the exit never came.
int64_t bytes_before_exit(TestClient& c) {
  for (int frames = 0; frames < 100000; ++frames) {
    auto e = c.next();
    if (e.kind == "exit") return static_cast<int64_t>(c.output.size());
    if (e.kind == "<none>" || e.kind == "viewer_evicted") return -1;
  }
  return -1;
}

TEST_F(BrokerExit, EverySubscriberDecodesAllOutputBeforeTheExit) {
  constexpr size_t kLetters = 128 * 1024;  // far fewer chunks than a viewer's queue holds
  start();
  auto ctl = client();
  uint64_t id = spawn(*ctl, gated_printer(kLetters));
  std::vector<std::unique_ptr<TestClient>> viewers;
  for (int i = 0; i < 32; ++i) {
    viewers.push_back(client());
    subscribe_viewer(*viewers.back(), id);
  }
  open_gate();
  std::vector<int64_t> counts(viewers.size());
  std::vector<std::thread> readers;
  for (size_t i = 0; i < viewers.size(); ++i)
    readers.emplace_back([&, i] { counts[i] = bytes_before_exit(*viewers[i]); });
  EXPECT_EQ(bytes_before_exit(*ctl), static_cast<int64_t>(kLetters));
  for (auto& t : readers) t.join();
  for (size_t i = 0; i < counts.size(); ++i)
    EXPECT_EQ(counts[i], static_cast<int64_t>(kLetters)) << "viewer " << i;
}

TEST_F(BrokerExit, AViewerThatStoppedReadingHoldsUpNeitherTheExitNorTheSessionsRemoval) {
  // Far more than a local socket buffers, in far fewer chunks than a viewer's queue holds
  // (the terminal hands over about 4 KiB a read): the viewer's writes block, and it is not
  // evicted before the program ends.
  constexpr size_t kLetters = 512 * 1024;
  start(nullptr, kDefaultRingCap, nullptr, [](BrokerOptions& o) { o.write_limit = 1h; });
  auto ctl = client();
  uint64_t id = spawn(*ctl, gated_printer(kLetters, "exec sleep 600"));
  auto stalled = client();
  subscribe_viewer(*stalled, id);
  open_gate();
  while (ctl->output.size() < kLetters && ctl->next().kind != "<none>") {
  }
  ASSERT_EQ(ctl->output.size(), kLetters);

  ctl->send_json("kill", R"({"session_id":)" + std::to_string(id) + "}");
  auto exit = ctl->expect("exit");
  auto* code = exit.payload.find("code");
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(
      code->type() == json::Type::UInt ? static_cast<int64_t>(code->as_uint()) : code->as_int(),
      128 + 9);
  EXPECT_TRUE(eventually([&] { return !session_listed(*ctl); }));
  // Once it reads again, it gets everything, then the exit.
  EXPECT_EQ(bytes_before_exit(*stalled), static_cast<int64_t>(kLetters));
}

TEST_F(BrokerExit, ABrainThatStopsReadingHasItsConnectionEndedAfterTheWriteLimit) {
  constexpr size_t kLetters = 512 * 1024;
  start(nullptr, kDefaultRingCap, nullptr, [](BrokerOptions& o) { o.write_limit = 200ms; });
  auto ctl = client();
  uint64_t id = spawn(*ctl, gated_printer(kLetters, "exec sleep 600"));
  // The spawner lets go of the output: a subscriber that reads is held to the same limit, and a
  // test thread kept off the processor that long would be hung up on just as rightly. The
  // answer to its next request comes after the broker has handled the letting go.
  ctl->send_json("unsubscribe", R"({"session_id":)" + std::to_string(id) + "}");
  ASSERT_TRUE(session_listed(*ctl));
  auto stalled = client();
  subscribe_viewer(*stalled, id);
  open_gate();
  // Without reading a byte, it sees the broker hang up once a write has waited too long.
  EXPECT_TRUE(eventually([&] {
    pollfd p{stalled->stream().native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  }));
  // What the broker managed to write is there to read; then the connection ends, part-way
  // through a frame or not.
  bool ended = false;
  for (int frames = 0; frames < 100000 && !ended; ++frames)
    ended = stalled->next().kind == "<none>";
  EXPECT_TRUE(ended);
  EXPECT_LT(stalled->output.size(), kLetters);
  // The broker and the session go on for everyone else.
  EXPECT_TRUE(session_listed(*ctl));
}

}  // namespace
}  // namespace qel::daemon
