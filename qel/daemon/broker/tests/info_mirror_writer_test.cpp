// The sessions' mirror writer: what a session notes reaches the inner mirror on the writer's
// own thread, each field ending at the last value set, and nothing noted is lost at the stop.

#include "qel/daemon/broker/info_mirror_writer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace qel::daemon {
namespace {

struct LastValues final : InfoMirror {
  std::mutex mu;
  std::map<std::string, std::string> fields;  // "endpoint field" -> value
  std::set<std::thread::id> writers;
  void set(std::string_view ep, const char* field, std::string value) {
    std::lock_guard lock(mu);
    fields[std::string(ep) + " " + field] = std::move(value);
    writers.insert(std::this_thread::get_id());
  }
  void set_driven_by(std::string_view ep, const std::optional<std::string>& by) override {
    set(ep, "driven_by", by.value_or("-"));
  }
  void set_viewer_count(std::string_view ep, uint32_t n) override {
    set(ep, "viewers", std::to_string(n));
  }
  void set_input_backpressure(std::string_view ep, bool on) override {
    set(ep, "backpressure", on ? "1" : "0");
  }
};

TEST(InfoMirrorWriter, EveryFieldEndsAtItsLastValueWrittenOffTheCallersThread) {
  auto inner = std::make_shared<LastValues>();
  auto writer = InfoMirrorWriter::start(inner);
  ASSERT_TRUE(writer);
  for (uint32_t n = 0; n <= 500; ++n) {
    writer->set_viewer_count("alice", n);
    writer->set_driven_by("alice", n % 2 ? std::optional<std::string>("A") : std::nullopt);
    writer->set_viewer_count("bob", 500 - n);
  }
  writer->set_input_backpressure("bob", true);
  writer->stop();  // what was noted is written before it returns
  std::lock_guard lock(inner->mu);
  EXPECT_EQ(inner->fields, (std::map<std::string, std::string>{{"alice driven_by", "-"},
                                                               {"alice viewers", "500"},
                                                               {"bob backpressure", "1"},
                                                               {"bob viewers", "0"}}));
  EXPECT_EQ(inner->writers.count(std::this_thread::get_id()), 0u);
}

TEST(InfoMirrorWriter, OnceStoppedTheCallerWrites) {
  auto inner = std::make_shared<LastValues>();
  auto writer = InfoMirrorWriter::start(inner);
  ASSERT_TRUE(writer);
  writer->stop();
  writer->set_viewer_count("alice", 3);
  std::lock_guard lock(inner->mu);
  EXPECT_EQ(inner->fields["alice viewers"], "3");
  EXPECT_EQ(inner->writers.count(std::this_thread::get_id()), 1u);
}

}  // namespace
}  // namespace qel::daemon
