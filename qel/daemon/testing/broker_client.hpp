#pragma once
// A raw brain connection for broker tests: sends requests as they stand and reads every
// frame, so tests see exactly what the broker writes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/daemon/protocol/hello.hpp"
#include "qel/daemon/protocol/msg_events.hpp"
#include "qel/daemon/testing/broker_test_support.hpp"
#include "qel/platform/local_socket.hpp"

namespace qel::daemon::broker_test {

class TestClient {
 public:
  TestClient(const std::string& dir, const std::string& name) {
    auto s = platform::connect_local_in(dir, name);
    if (!s) throw std::runtime_error("connect: " + s.error().message);
    stream_.emplace(std::move(*s));
    if (!send_hello(*stream_, Role::Brain)) throw std::runtime_error("hello");
  }

  void send(std::string_view kind, json::Value payload = nullptr) {
    ASSERT_TRUE(write_frame(*stream_, Envelope::make(kind, std::move(payload))).ok());
  }
  void send_json(std::string_view kind, std::string_view payload_json) {
    auto v = json::parse(payload_json);
    ASSERT_TRUE(v.ok()) << payload_json;
    send(kind, std::move(*v));
  }

  // The next frame of this kind; frames of other kinds are kept in `skipped`.
  // Events may come before the reply they follow, so frames skipped earlier count too.
  Envelope expect(std::string_view kind) {
    for (auto it = skipped.begin(); it != skipped.end(); ++it) {
      if (it->kind != kind) continue;
      Envelope e = std::move(*it);
      skipped.erase(it);
      return e;
    }
    while (true) {
      auto e = next_frame(*stream_);
      if (!e) {
        ADD_FAILURE() << "no " << kind << " frame: " << e.error().message;
        return Envelope::make("<none>", nullptr);
      }
      if (e->kind == OutputEvent::kind) note_output(*e);
      if (e->kind == kind) return std::move(*e);
      skipped.push_back(std::move(*e));
    }
  }
  // Reads until the output seen so far contains `text`.
  void await_output(std::string_view text) {
    while (output.find(text) == std::string::npos) {
      auto e = next_frame(*stream_);
      if (!e) {
        std::string seen;
        for (auto& [seq, bytes] : chunks) seen += "[" + std::to_string(seq) + ":" + bytes + "]";
        ADD_FAILURE() << "output never held " << text << "; have: " << seen;
        return;
      }
      if (e->kind == OutputEvent::kind)
        note_output(*e);
      else
        skipped.push_back(std::move(*e));
    }
  }
  // Reads until `text` occurs `n` times in the output (echo and program output interleave).
  void await_count(std::string_view text, size_t n) {
    auto count = [&] {
      size_t c = 0;
      for (size_t at = 0; (at = output.find(text, at)) != std::string::npos; ++at) ++c;
      return c;
    };
    while (count() < n) {
      auto e = next_frame(*stream_);
      if (!e) {
        ADD_FAILURE() << "output never held " << n << " times " << text << "; have: " << output;
        return;
      }
      if (e->kind == OutputEvent::kind)
        note_output(*e);
      else
        skipped.push_back(std::move(*e));
    }
  }
  // The next frame, whatever it is, or "<none>" when none came within `wait`.
  Envelope next(std::chrono::milliseconds wait = kFrameWait) {
    auto e = next_frame(*stream_, wait);
    if (!e) return Envelope::make("<none>", nullptr);
    if (e->kind == OutputEvent::kind) note_output(*e);
    return std::move(*e);
  }
  void type(uint64_t session, std::string_view bytes) {
    json::Value p = json::Value::object();
    p.set("session_id", json::Value::uint(session));
    p.set("data_b64", b64_encode(bytes));
    send("input", std::move(p));
  }
  void close() { stream_.reset(); }
  const platform::LocalStream& stream() const { return *stream_; }

  std::string output;                                    // all output bytes received, in order
  std::vector<std::pair<uint64_t, std::string>> chunks;  // (seq, bytes)
  std::vector<Envelope> skipped;

 private:
  void note_output(const Envelope& e) {
    auto bytes = b64_decode(e.payload.find("data_b64")->as_string());
    std::string text(bytes->begin(), bytes->end());
    output += text;
    chunks.emplace_back(e.payload.find("seq")->as_uint(), text);
  }
  std::optional<platform::LocalStream> stream_;
};

}  // namespace qel::daemon::broker_test
