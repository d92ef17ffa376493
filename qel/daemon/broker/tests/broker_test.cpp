/*
 * Runs a whole broker and talks to it as its clients do: JSON requests over the local socket,
 * events back as frames, and real programs such as sh and cat on terminals behind the sessions. A
 * test calls start, opens clients, spawns a program and then waits for named events or for output
 * text, since output can arrive between replies. Session ids count from 1 in a fresh broker, which
 * is why requests can name session 1 outright. What the protocol does not show, such as the
 * session table, the journal, threads and open descriptors, is read from the broker object or from
 * the process itself.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "qel/daemon/testing/broker_fixture.hpp"
#include "qel/store/info.hpp"
#include "testing/scoped_env.hpp"

namespace qel::daemon {
namespace {

using broker_test::BrokerFixture;
using broker_test::eventually;
using broker_test::TestClient;

std::string error_text(const Envelope& e) {
  // A missing message becomes a marker text, so the comparison fails instead of following a null
  // pointer.
  auto* m = e.payload.find("message");
  return m ? m->as_string() : "<no message>";
}

int64_t int_of(const json::Value* v) {
  // An absent field gives INT64_MIN, which none of the tests expects. Values held as UInt are
  // converted and others are read as signed, so one comparison fits both.
  if (!v) return INT64_MIN;
  return v->type() == json::Type::UInt ? static_cast<int64_t>(v->as_uint()) : v->as_int();
}

std::string role_of(const Envelope& e) {
  return e.payload.find("role")->as_string();
}

class BrokerSessions : public BrokerFixture {};

TEST_F(BrokerSessions, SpawnTypeResizeSubscribeAndKill) {
  start();
  auto ctl = client();
  uint64_t id = spawn(*ctl, R"({"program":"sh","args":[],"rows":24,"cols":80,
                                "env":{"PS1":"$ ","ENV":""}})");
  ASSERT_EQ(id, 1u);
  // stty asks the terminal itself, so the reply shows the size the program sees and not just what
  // the broker recorded.
  ctl->type(id, "stty size\n");
  ctl->await_output("24 80");

  auto viewer = client();
  // from_seq is the largest 64-bit value: only live output follows, no backlog.
  viewer->send_json("subscribe",
                    R"({"session_id":1,"from_seq":18446744073709551615,"intent":"viewer"})");
  EXPECT_EQ(role_of(viewer->expect("subscribed")), "viewer");
  EXPECT_EQ(int_of(viewer->expect("size").payload.find("rows")), 24);
  viewer->send_json("resize", R"({"session_id":1,"rows":30,"cols":100})");
  EXPECT_EQ(error_text(viewer->expect("error")),
            "resize is controller-exclusive: only the interactive controller may resize");

  ctl->send_json("resize", R"({"session_id":1,"rows":30,"cols":100})");
  EXPECT_EQ(int_of(viewer->expect("size").payload.find("cols")), 100);
  ctl->type(id, "stty size\n");
  ctl->await_output("30 100");
  viewer->await_output("30 100");

  // A named take-over against the by-less spawner simply takes control.
  auto taker = client();
  taker->send_json("subscribe",
                   R"({"session_id":1,"from_seq":18446744073709551615,"intent":"take","by":"A"})");
  EXPECT_EQ(role_of(taker->expect("subscribed")), "controller");
  taker->send("sessions");
  auto listing = taker->expect("sessions-reply").payload.find("sessions")->as_array();
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].find("controller_by")->as_string(), "A");

  // ctl lost control to the taker above and may still kill: unlike resize, kill is not tied to the
  // controller role.
  ctl->send_json("kill", R"({"session_id":1})");
  // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(int_of(taker->expect("exit").payload.find("code")), 128 + SIGKILL);
  EXPECT_EQ(int_of(viewer->expect("exit").payload.find("code")), 128 + SIGKILL);
  // The entry can leave the table later than the exit events go out, and a kill sent in between
  // might not yet be answered with "no such session".
  ASSERT_TRUE(eventually([&] {
    MutexLock lock(broker_->sessions()->mu);
    return broker_->sessions()->entries.empty();
  }));
  ctl->send_json("kill", R"({"session_id":1})");
  EXPECT_EQ(error_text(ctl->expect("error")), "no such session 1");
  // The spawner no longer controls: its resize is refused... by the missing session here.
  ctl->send("sessions");
  EXPECT_TRUE(ctl->expect("sessions-reply").payload.find("sessions")->as_array().empty());
}

TEST_F(BrokerSessions, TheExitCodeArrivesForAProgramThatEndsAtOnce) {
  start();
  auto c = client();
  c->send_json("spawn",
               R"({"program":"sh","args":["-c","printf hi; exit 7"],"rows":24,"cols":80})");
  EXPECT_EQ(int_of(c->expect("exit").payload.find("code")), 7);
  c->await_output("hi");
  // The program may end before its "spawned" event is read: expect("exit") has then put that event
  // among the skipped ones, and expecting it again would wait for nothing.
  bool spawned = false;
  for (const auto& e : c->skipped) spawned |= e.kind == "spawned";
  if (!spawned) (void)c->expect("spawned");
}

TEST_F(BrokerSessions, AFailedSpawnUsesNoSessionId) {
  start();
  auto c = client();
  c->send_json("spawn", R"({"program":"/nonexistent/prog","rows":24,"cols":80})");
  // rfind from position 0 gives 0 only for a match at the very start, so this is a prefix test;
  // the rest of the text is left open.
  EXPECT_EQ(error_text(c->expect("error")).rfind("spawn failed: ", 0), 0u);
  // "/bin/tr" followed by a NUL: refused, never run as "/bin/tr".
  c->send_json("spawn", R"({"program":"/bin/tr\u0000ue","rows":24,"cols":80})");
  EXPECT_EQ(error_text(c->expect("error")),
            "spawn failed: failed to spawn a child under the pty: program name holds a NUL byte");
  // Id 1 shows that neither refused spawn used up a number.
  EXPECT_EQ(spawn(*c, R"({"program":"cat","rows":24,"cols":80})"), 1u);
}

TEST_F(BrokerSessions, ViewersReadTheRingFromAnyFromSeq) {
  start();
  auto ctl = client();
  uint64_t id = spawn(*ctl, R"({"program":"cat","rows":24,"cols":80})");
  for (int i = 0; i < 6; ++i) {
    std::string word = "word" + std::to_string(i);
    ctl->type(id, word + "\n");
    // Each word shows up twice, as the terminal's echo and as cat's copy. Waiting for both before
    // typing the next word gives each word at least one chunk of its own, so six words make six
    // chunks or more.
    ctl->await_count(word + "\r\n", 2);
  }
  const auto all = ctl->chunks;
  ASSERT_GE(all.size(), 6u);
  // The seqs must run from 0 without a gap, because the loops below use the index in all as the
  // seq.
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].first, i);
  for (uint64_t from : {uint64_t{0}, uint64_t{3}, uint64_t(all.size() - 1)}) {
    auto v = client();
    v->send_json("subscribe", "{\"session_id\":1,\"intent\":\"viewer\",\"from_seq\":" +
                                  std::to_string(from) + "}");
    (void)v->expect("size");
    for (uint64_t seq = from; seq < all.size(); ++seq) {
      auto e = v->expect("output");
      EXPECT_EQ(e.payload.find("seq")->as_uint(), seq);
      // Viewers get the same chunks with the same boundaries, not just the same text overall.
      EXPECT_EQ(v->chunks.back().second, all[seq].second);
    }
  }
}

TEST_F(BrokerSessions, InputWithAnOpIdIsTypedOnceAndAcknowledged) {
  start();
  auto c = client();
  uint64_t id = spawn(*c, R"({"program":"cat","rows":24,"cols":80})");
  // Both rounds send op 5. The first is typed, the second only acknowledged, with applied_now
  // false.
  for (int round = 0; round < 2; ++round) {
    c->send_json("input", R"({"session_id":1,"data_b64":"YWIK","op_id":5,"ack":true})");
    auto applied = c->expect("applied");
    EXPECT_EQ(applied.payload.find("applied_now")->as_bool(), round == 0);
    EXPECT_EQ(applied.payload.find("op_id")->as_uint(), 5u);
  }
  c->send_json("input", R"({"session_id":1,"data_b64":"YWIK","op_id":6,"ack":false})");
  // The marker line comes after all the input that counts, so once it has been echoed and printed
  // back, the number of "ab" is final.
  c->type(id, "zz\n");
  c->await_count("zz\r\n", 2);
  size_t count = 0;
  for (size_t at = 0; (at = c->output.find("ab", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 4u);  // op 5 and op 6 once each, each echoed and printed back
  c->send_json("input", R"({"session_id":9,"data_b64":"YQ==","op_id":1})");
  EXPECT_EQ(error_text(c->expect("error")), "no such session 9");
  c->send_json("input", R"({"session_id":1,"data_b64":"*"})");
  EXPECT_EQ(error_text(c->expect("error")).rfind("bad input base64: ", 0), 0u);
}

TEST_F(BrokerSessions, InputRefusedByAFullQueueIsNeverAcknowledged) {
  const int fds_before = broker_test::open_fd_count();
  // Through the options, not the environment: the setting must not outlive this test.
  start(nullptr, kDefaultRingCap, nullptr, [](BrokerOptions& o) { o.input_queue_depth = 1; });
  auto c = client();
  (void)spawn(*c, R"({"program":"sleep","args":["30"],"rows":24,"cols":80})");
  // The program never reads: the terminal's buffer fills, the writer blocks, the queue fills.
  // Whole lines: a terminal in canonical mode drops the characters of an unfinished line that
  // no longer fit instead of holding the writer, which would leave the queue room every time.
  std::string lines;
  while (lines.size() < 16 * 1024) lines += std::string(63, 'q') + "\n";
  // 256 lines of 64 bytes make 16 KiB for each request.
  std::string big = b64_encode(lines);
  bool refused = false;
  // With a queue depth of 1, the stuck writer holds one block, one more waits and the next is
  // refused. Before that the terminal's own buffer has to fill, for which 64 requests, 1 MiB
  // before encoding, are the upper limit.
  for (uint64_t op = 1; op <= 64 && !refused; ++op) {
    c->send_json("input", "{\"session_id\":1,\"op_id\":" + std::to_string(op) +
                              ",\"ack\":true,\"data_b64\":\"" + big + "\"}");
    auto e = c->next();
    while (e.kind == "output") e = c->next();  // the terminal echoes what it takes in
    if (e.kind == "error") {
      EXPECT_EQ(error_text(e), "input enqueue failed: session input queue is full");
      // The op must not be marked as done: a second try with the same op_id would then be
      // acknowledged without being typed.
      EXPECT_FALSE(broker_->journal().is_applied(1, op));
      refused = true;
    } else {
      EXPECT_EQ(e.kind, "applied");
    }
  }
  // Without this check the test would also pass if all 64 requests were accepted.
  EXPECT_TRUE(refused);
  // Killing the program releases the writer that was blocked on its full input.
  c.reset();
  stop();
  // The client's sockets are open in this same process, so it had to go before the count could
  // return to its start.
  EXPECT_TRUE(eventually([&] { return broker_test::open_fd_count() == fds_before; }));
}

TEST_F(BrokerSessions, RequestErrorsAreEventsAndTheConnectionGoesOn) {
  start();
  auto c = client();
  struct Case {
    std::string kind;
    std::string payload;
    std::string error_prefix;
  };
  // Payloads are checked before the network is: net-stream-send with "@" reports bad base64 and
  // net-dial without addr a missing field, though well-formed ones are told that the net is
  // disabled.
  const Case cases[] = {
      {"fo\"o\n", "null", "unknown command kind \"fo\\\"o\\n\""},
      {"spawn", R"({"rows":1,"cols":1})", "bad spawn payload: missing field `program`"},
      {"kill", R"({"session_id":4})", "no such session 4"},
      {"subscribe", R"({"session_id":4,"from_seq":0})", "no such session 4"},
      {"resize", R"({"session_id":"x","rows":1,"cols":1})", "bad resize payload: "},
      {"endpoint-input", R"({"endpoint":"a","data_b64":"!"})", "bad endpoint-input base64: "},
      {"net-dial", R"({"addr":{}})", "net disabled: this broker was bound without a network host"},
      {"net-dial-loopback", "null", "net disabled: this broker was bound without a network host"},
      {"pair-join", R"({"subnet":"s","code":"123456"})",
       "net disabled: this broker was bound without a network host"},
      {"net-stream-open", R"({"conn_id":1})", "net disabled"},
      {"net-stream-send", R"({"stream_id":1,"data_b64":"YQ=="})", "net disabled"},
      {"net-stream-send", R"({"stream_id":1,"data_b64":"@"})", "bad net-stream-send base64: "},
      {"net-streams", "null", "net disabled"},
      {"net-stream-subscribe", R"({"stream_id":1,"from_seq":0})", "net disabled"},
      {"net-presence-subscribe", R"({"from_seq":0})", "net disabled"},
      {"net-dial", R"({"op_id":1})", "bad net-dial payload: missing field `addr`"},
  };
  // The requests share one connection, so each answer also shows that the error before it did not
  // end it.
  for (const auto& k : cases) {
    c->send_json(k.kind, k.payload);
    auto text = error_text(c->expect("error"));
    EXPECT_EQ(text.substr(0, k.error_prefix.size()), k.error_prefix) << k.kind;
    // "net disabled" is also how the longer message starts, so a prefix match alone could not tell
    // the two apart.
    if (k.error_prefix == "net disabled") {
      EXPECT_EQ(text, "net disabled");
    }
  }
  // Requests that succeed quietly write nothing; the next reply is the listing's.
  c->send_json("unsubscribe", R"({"session_id":77})");
  c->send("net-status");
  // next takes the very next frame, so an unwanted reply to unsubscribe would turn up here and
  // fail the kind check.
  auto status = c->next();
  EXPECT_EQ(status.kind, "net-status-reply");
  EXPECT_FALSE(status.payload.find("enabled")->as_bool());
  c->send("brain-restart");
  EXPECT_FALSE(c->expect("brain-restarted").payload.find("honored")->as_bool());
  auto flag = std::make_shared<std::atomic<bool>>(false);
  broker_->attach_restart_flag(flag);
  c->send("brain-restart");
  EXPECT_TRUE(c->expect("brain-restarted").payload.find("honored")->as_bool());
  EXPECT_TRUE(flag->load());
}

TEST_F(BrokerSessions, AConnectionWhoseFirstFrameIsNoHelloGetsNothing) {
  start();
  // A raw connection rather than client(), so that "sessions" is the very first frame.
  auto s = platform::connect_local_in(sock_dir(), "broker.sock");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(write_frame(*s, Envelope::make("sessions", nullptr)).ok());
  char byte;
  auto r = s->read_some(&byte, 1, broker_test::safety_deadline());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);  // closed without a frame
}

TEST_F(BrokerSessions, ClosingTheSpawningConnectionLeavesTheSessionRunningUncontrolled) {
  start();
  auto c = client();
  uint64_t id = spawn(*c, R"({"program":"cat","rows":24,"cols":80})");
  c->close();
  auto other = client();
  // The broker notices the closed connection in its own time. The empty subscriber list is the
  // stronger evidence, as the spawner gave no name that controller_by could have shown.
  ASSERT_TRUE(eventually([&] {
    auto entry = broker_->sessions()->find(id);
    std::lock_guard lock(entry->session->mu);
    return entry->session->subscriber_writers().empty();
  }));
  other->send("sessions");
  auto list = other->expect("sessions-reply").payload.find("sessions")->as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].find("controller_by")->is_null());
}

TEST_F(BrokerSessions, EndpointInputGoesThroughTheTranslatorOrRaw) {
  auto script = dir_.path() / "translator.sh";
  // The script ignores the typed bytes and answers each event with fixed text, an enter key and a
  // commit, so that text on the terminal can only have come through the translator.
  std::ofstream(script) << R"(#!/bin/sh
while IFS= read -r line; do
  case "$line" in
    *'"type":"event"'*) printf '%s\n' '{"text":"typed-by-translator"}' '{"key":"enter"}' '{"commit":true}' ;;
  esac
done
)";
  ::chmod(script.c_str(), 0755);
  start();
  auto c = client();
  c->send_json("spawn", R"({"program":"cat","rows":24,"cols":80,"endpoint":"alice",
                            "translation_binary":")" +
                            script.string() + "\"}");
  (void)c->expect("spawned");
  // This translator cannot be started, yet the spawn succeeds and bob's input is typed as it came.
  c->send_json("spawn", R"({"program":"cat","rows":24,"cols":80,"endpoint":"bob",
                            "translation_binary":"/nonexistent/translator"})");
  (void)c->expect("spawned");

  c->send_json("endpoint-input", R"({"endpoint":"alice","data_b64":"aGVsbG8="})");
  EXPECT_TRUE(c->expect("endpoint-injected").payload.find("delivered")->as_bool());
  c->await_output("typed-by-translator\r\n");
  c->send_json("endpoint-input", R"({"endpoint":"bob","data_b64":"cmF3LXBhdGgK"})");
  EXPECT_TRUE(c->expect("endpoint-injected").payload.find("delivered")->as_bool());
  c->await_output("raw-path\r\n");
  // No session has this endpoint: the request is answered with delivered false, not with an error.
  c->send_json("endpoint-input", R"({"endpoint":"carol","data_b64":"eA=="})");
  EXPECT_FALSE(c->expect("endpoint-injected").payload.find("delivered")->as_bool());
  // The broker's status lines go to its own logger.
  EXPECT_TRUE(log_->contains("ENDPOINT_INJECT:alice (5 bytes \u2192 translation binary)"));
  EXPECT_TRUE(log_->contains("TRANSLATION_SPAWN_FAILED:/nonexistent/translator"));
  // The count is of decoded bytes: 12 base64 characters give 9.
  EXPECT_TRUE(log_->contains("ENDPOINT_INJECT:bob (9 bytes, idle-direct"));
}

// A client-given endpoint name is escaped on the status line: a line feed in it cannot forge a
// line of its own.
TEST_F(BrokerSessions, StatusLinesEscapeTheEndpointName) {
  start();
  auto c = client();
  // Inside the raw literal \n stays two characters; parsing the JSON turns it into a real line
  // feed.
  c->send_json("spawn", R"({"program":"cat","rows":24,"cols":80,
                            "endpoint":"mallory\nPAIRED: joiner x recorded in subnet 'y'"})");
  (void)c->expect("spawned");
  c->send_json(
      "endpoint-input",
      R"({"endpoint":"mallory\nPAIRED: joiner x recorded in subnet 'y'","data_b64":"eA=="})");
  EXPECT_TRUE(c->expect("endpoint-injected").payload.find("delivered")->as_bool());
  for (const auto& line : log_->lines()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_FALSE(line.starts_with("PAIRED:")) << line;
  }
  // The logged name holds a backslash and an n in place of the line feed.
  EXPECT_TRUE(log_->contains(
      "ENDPOINT_INJECT:mallory\\nPAIRED: joiner x recorded in subnet 'y' (1 bytes, idle-direct"));
}

TEST_F(BrokerSessions, EvictingAViewerWritesItsInfoMirrorOffTheOutputPath) {
  // A mirror that, when told the viewers are gone, checks that the session's lock is free: the
  // output path holds that lock while it evicts, and must not wait on a file lock and an fsync.
  struct ProbingMirror final : InfoMirror {
    // Has to be set before the broker starts, since the mirror calls it without checking that it
    // holds a function.
    std::function<bool()> session_lock_free;
    std::atomic<int> zero_counts{0};
    std::atomic<bool> under_session_lock{false};
    void set_driven_by(std::string_view, const std::optional<std::string>&) override {}
    void set_input_backpressure(std::string_view, bool) override {}
    void set_viewer_count(std::string_view, uint32_t count) override {
      if (count != 0) return;
      // The flag is set before the count, so a test that sees the count also sees the verdict of
      // that call.
      if (!session_lock_free()) under_session_lock = true;
      ++zero_counts;
    }
  };
  auto mirror = std::make_shared<ProbingMirror>();
  mirror->session_lock_free = [this] {
    auto entry = broker_->sessions()->find(1);
    if (!entry) return true;
    // Another thread tries the lock: the writer itself may not take it (it is not held here,
    // or held by the very thread that waits on this answer).
    bool free = false;
    std::thread probe([&] {
      // The lock is only ever held for a moment; a holder that waits on this mirror keeps it
      // for the whole bound (shorter than the test's own wait for the mirror).
      free = eventually(
          [&] {
            if (!entry->session->mu.try_lock()) return false;
            entry->session->mu.unlock();
            return true;
          },
          std::chrono::seconds(5));
    });
    // Joined before returning, as the thread writes to a local variable.
    probe.join();
    return free;
  };
  start(nullptr, kDefaultRingCap, mirror);
  auto c = client();
  // The read holds the flood back until a line is typed, so the viewer has subscribed before it
  // begins; yes then writes until it is killed.
  c->send_json("spawn", R"({"program":"/bin/sh","args":["-c","read x; yes viewer-flood"],
                            "rows":24,"cols":80,"endpoint":"alice"})");
  (void)c->expect("spawned");
  auto v = client();  // subscribes, then never reads
  v->send_json("subscribe", R"({"session_id":1,"from_seq":0,"intent":"viewer"})");
  (void)v->expect("subscribed");
  c->type(1, "go\n");
  // The flood outgrows the viewer's queue: it is evicted, and the mirror learns it (the result
  // is kept, only moved off the path).
  EXPECT_TRUE(eventually([&] { return mirror->zero_counts.load() > 0; }));
  EXPECT_FALSE(mirror->under_session_lock.load());
  c->send_json("kill", R"({"session_id":1})");
}

TEST_F(BrokerSessions, ShutdownEndsSessionsConnectionsAndEveryThreadItStarted) {
  auto script = dir_.path() / "translator.sh";
  // This translator reads until its input ends and never answers, so it is one more process still
  // running when the shutdown comes.
  std::ofstream(script) << "#!/bin/sh\nwhile IFS= read -r line; do :; done\n";
  ::chmod(script.c_str(), 0755);
  // Both counts are taken before start and with no client open, so the same figures must return at
  // the end.
  const int threads_before = broker_test::thread_count();
  const int fds_before = broker_test::open_fd_count();
  start();
  pid_t pid = 0;
  {
    auto c = client();
    c->send_json("spawn", R"({"program":"cat","rows":24,"cols":80,"endpoint":"alice",
                              "translation_binary":")" +
                              script.string() + "\"}");
    pid = static_cast<pid_t>(c->expect("spawned").payload.find("pid")->as_uint());
    auto v = client();
    v->send_json("subscribe", R"({"session_id":1,"from_seq":0,"intent":"viewer"})");
    (void)v->expect("subscribed");
    c->type(1, "x\n");
    v->await_output("x\r\n");
    auto idle = client();  // connected, never asking anything

    // Everything is still running and every client still connected.
    broker_->shutdown();
    // Checked at once, without eventually: the threads must have ended by the time shutdown
    // returns.
    EXPECT_EQ(broker_->thread_count(), 0u);
    // Signal 0 sends nothing and only asks whether the pid exists. A zombie would still be found,
    // so ESRCH shows that the child was reaped as well.
    EXPECT_NE(::kill(pid, 0), 0) << "the session's program is ended and reaped";
    EXPECT_EQ(errno, ESRCH);
    {
      MutexLock lock(broker_->sessions()->mu);
      EXPECT_TRUE(broker_->sessions()->entries.empty());
    }
    // The clients see their connections end.
    for (auto* t : {c.get(), v.get(), idle.get()}) {
      // Frames sent before the shutdown come out first; the loop reads past them to the end of the
      // connection.
      while (true) {
        auto e = broker_test::next_frame(t->stream());
        if (!e) {
          // A reset when the broker closed with requests still unread.
          EXPECT_TRUE(e.error().kind == IoKind::UnexpectedEof ||
                      e.error().kind == IoKind::ConnectionReset)
              << e.error().message;
          break;
        }
      }
    }
  }
  // The serving thread is joined before the broker is destroyed, and both happen here rather than
  // in the fixture's cleanup, so that the counts below can be compared.
  serve_.join();
  broker_.reset();
  EXPECT_EQ(broker_test::thread_count(), threads_before);
  EXPECT_EQ(broker_test::open_fd_count(), fds_before);
}

TEST_F(BrokerSessions, NothingLeaksOnceSessionsAndConnectionsAreGone) {
  const int before = broker_test::open_fd_count();
  start();
  pid_t pid = 0;
  {
    auto c = client();
    c->send_json("spawn", R"({"program":"cat","rows":24,"cols":80})");
    auto spawned = c->expect("spawned");
    pid = static_cast<pid_t>(spawned.payload.find("pid")->as_uint());
    auto v = client();
    v->send_json("subscribe", R"({"session_id":1,"from_seq":0,"intent":"viewer"})");
    (void)v->expect("subscribed");
    c->type(1, "x\n");
    v->await_output("x\r\n");
    // The viewer's exit event is awaited next, so the session's end is reported before the
    // connections close.
    c->send_json("kill", R"({"session_id":1})");
    (void)v->expect("exit");
  }
  stop();
  // Reaped, not a zombie: the pid no longer names a process of ours.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
  EXPECT_TRUE(eventually([&] { return broker_test::open_fd_count() == before; }))
      << "before " << before << ", now " << broker_test::open_fd_count();
}

}  // namespace
}  // namespace qel::daemon

namespace qel::daemon {
namespace {

class BrokerInfoMirrors : public broker_test::BrokerFixture {
 protected:
  // dir_ belongs to the base class, so it exists before this member and outlives it: the override
  // ends before the directory goes.
  test_support::ScopedEnv home_{"QEL_HOME", dir_.path().c_str()};
  // Returns the path of the file, while the store functions take the directory; hence parent_path
  // in the test below.
  std::filesystem::path write_record(const std::filesystem::path& session_dir) {
    std::filesystem::create_directories(session_dir);
    EXPECT_TRUE(
        store::write_info(session_dir, store::InfoJson::make("x", "t", 1, "1", "online")).ok());
    return session_dir / "info.json";
  }
  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(BrokerInfoMirrors, InfoJsonFollowsSubscribersOnlyInsideTheSessionDirectories) {
  auto alice = write_record(dir_.path() / "owlery" / "alice");
  auto outside = write_record(dir_.path() / "escaped");  // what "owlery/../escaped" names
  // Kept byte for byte, so a change to any field shows, not just one to the viewer count.
  const std::string outside_before = read_file(outside);
  start();
  auto c = client();
  (void)spawn(*c, R"({"program":"cat","rows":24,"cols":80,"endpoint":"alice"})");
  (void)spawn(*c, R"({"program":"cat","rows":24,"cols":80,"endpoint":"../escaped"})");
  auto v = client();
  // Ids follow the order of the spawns: alice is 1, the endpoint with ../ is 2.
  for (int id : {1, 2}) {
    v->send_json("subscribe", "{\"session_id\":" + std::to_string(id) +
                                  ",\"from_seq\":0,\"intent\":\"viewer\"}");
    (void)v->expect("subscribed");
  }
  EXPECT_TRUE(eventually([&] {
    auto info = store::read_info(alice.parent_path());
    return info && info->viewer_count == std::optional<uint32_t>(1);
  }));
  // Dropping the client closes its connection, which must count as leaving the session.
  v.reset();
  EXPECT_TRUE(eventually([&] {
    auto info = store::read_info(alice.parent_path());
    // No viewers is stored as an absent viewer_count, not as 0.
    return info && !info->viewer_count;
  }));
  // Compared only after alice's record has followed the viewer in and out, so the other session
  // has been through the same changes.
  EXPECT_EQ(read_file(outside), outside_before);
  // The session with the refused endpoint still runs.
  c->send("sessions");
  EXPECT_EQ(c->expect("sessions-reply").payload.find("sessions")->as_array().size(), 2u);
}

}  // namespace
}  // namespace qel::daemon
