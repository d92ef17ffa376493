/*
 * Checks the rules of translation that need no running translator: key names to bytes, translator
 * lines in both directions, two environment settings and the hold gate. Nothing here starts a
 * thread or a process, so a failure points at a parsing or state rule and not at timing.
 */
#include <gtest/gtest.h>

#include "qel/daemon/translation/input_queue.hpp"
#include "qel/daemon/translation/key_names.hpp"
#include "qel/daemon/translation/translation.hpp"
#include "qel/daemon/translation/translator_lines.hpp"

namespace qel::daemon {
namespace {

TEST(KeyNames, MapNamesChordsAndSingleCharacters) {
  struct Case {
    std::string name;
    std::optional<std::string> bytes;
  };
  // Refusals matter as much as matches: "ctrl+1" and "f1" must give nothing rather than be typed
  // as text. "X" stays upper case although "RETURN" matches in any case. The zero byte is built
  // with a count, since a string made from "\0" would be empty.
  const Case cases[] = {
      {" Enter ", "\r"},
      {"RETURN", "\r"},
      {"lf", "\n"},
      {"Tab", "\t"},
      {"esc", "\x1b"},
      {"bs", "\x7f"},
      {"space", " "},
      {"up", "\x1b[A"},
      {"End", "\x1b[F"},
      {"PgDn", "\x1b[6~"},
      {"pageup", "\x1b[5~"},
      {"del", "\x1b[3~"},
      {"ins", "\x1b[2~"},
      {"CTRL+C", "\x03"},
      {"c-c", "\x03"},
      {"ctrl+space", std::string(1, '\0')},
      {"ctrl+@", std::string(1, '\0')},
      {"ctrl+[", "\x1b"},
      {"ctrl+\\", "\x1c"},
      {"ctrl+?", "\x7f"},
      {"ctrl+_", "\x1f"},
      {"ctrl+ab", std::nullopt},
      {"ctrl+", std::nullopt},
      {"ctrl+1", std::nullopt},
      {"x", "x"},
      {"X", "X"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"f1", std::nullopt},
      {"shift+a", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(key_bytes(c.name), c.bytes) << "name: " << c.name;
}

TEST(TranslatorLines, KeyCommandsTakeTheFirstFormThatFits) {
  struct Case {
    std::string line;
    std::optional<KeyCmd> cmd;  // none: refused
  };
  // A key wins over a text. A form whose field has the wrong type or appears twice is passed over:
  // the numeric key falls through to commit, the doubled key to text. commit counts by being
  // present, so false commits too.
  const Case cases[] = {
      {R"({"key":"enter"})", KeyCmd(KeyCmdKey{"enter"})},
      {R"({"text":"hi","key":"tab"})", KeyCmd(KeyCmdKey{"tab"})},
      {R"({"text":"hi"})", KeyCmd(KeyCmdText{"hi"})},
      {R"({"delay_ms":25})", KeyCmd(KeyCmdDelay{25})},
      {R"({"commit":false})", KeyCmd(KeyCmdCommit{})},
      {R"({"key":1,"commit":true})", KeyCmd(KeyCmdCommit{})},
      {R"({"key":"a","key":"b","text":"t"})", KeyCmd(KeyCmdText{"t"})},
      {R"({"delay_ms":-1})", std::nullopt},
      {R"({"delay_ms":1.5})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"(not json)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_key_cmd(c.line);
    if (c.cmd) {
      ASSERT_TRUE(r.ok()) << c.line << ": " << r.error();
      EXPECT_EQ(*r, *c.cmd) << c.line;
    } else {
      EXPECT_FALSE(r.ok()) << c.line;
    }
  }
  // The exact wording is pinned, so rewording the message breaks this test.
  EXPECT_EQ(parse_key_cmd(R"({"other":1})").error(),
            "data did not match any variant of untagged enum KeyCmd");
}

TEST(TranslatorLines, LinesToTheTranslatorAreCompactWithTheTypeFirst) {
  // An absent node is written as null, not left out.
  EXPECT_EQ(encode_to_binary(ToBinaryInit{"alice", std::nullopt}),
            R"({"type":"init","endpoint_id":"alice","node":null})");
  EXPECT_EQ(encode_to_binary(ToBinaryInit{"alice", "box"}),
            R"({"type":"init","endpoint_id":"alice","node":"box"})");
  EXPECT_EQ(encode_to_binary(ToBinaryEvent{"say \"hi\"\n"}),
            R"({"type":"event","envelope":"say \"hi\"\n"})");
  EXPECT_EQ(encode_to_binary(ToBinaryInput{}), R"({"type":"input"})");
}

TEST(EnvironmentSettings, QueueDepthAndCommitDeadlineParse) {
  struct DepthCase {
    std::optional<std::string> value;
    std::size_t depth;
  };
  // One leading '+' is allowed, but a space on either side makes the value unparsable and gives
  // the default.
  const DepthCase depths[] = {{std::nullopt, 4096}, {"0", 4096}, {"-1", 4096}, {" 8", 4096},
                              {"abc", 4096},        {"8", 8},    {"+8", 8},    {"8 ", 4096},
                              {"++8", 4096}};
  for (const auto& c : depths)
    EXPECT_EQ(input_queue_depth_from(c.value), c.depth) << c.value.value_or("<unset>");

  using std::chrono::milliseconds;
  EXPECT_EQ(inject_commit_deadline_from(std::nullopt), milliseconds(5000));
  // Unlike the queue depth, 0 is a setting of its own here and is kept.
  EXPECT_EQ(inject_commit_deadline_from("0"), milliseconds(0));
  EXPECT_EQ(inject_commit_deadline_from("+250"), milliseconds(250));
  EXPECT_EQ(inject_commit_deadline_from("soon"), milliseconds(5000));
  // Far too large to add to a clock reading: kept bounded instead of overflowing.
  EXPECT_GT(inject_commit_deadline_from("18446744073709551615"), milliseconds(1000000000));
}

TEST(HoldGate, HoldsWhileGatedAndClosesWhenDrained) {
  PendingInput gate;
  EXPECT_FALSE(gate.hold_if_gated("a"));
  gate.open_gate();
  EXPECT_TRUE(gate.hold_if_gated("a"));
  EXPECT_TRUE(gate.hold_if_gated("b"));
  // The first take returns the held chunks joined in arrival order but leaves the gate up, since
  // more input may arrive while "ab" is being passed on. Only a take that finds nothing closes it,
  // so "c" is not held.
  EXPECT_EQ(gate.take_held(), std::optional<std::string>("ab"));
  EXPECT_TRUE(gate.gated);
  EXPECT_EQ(gate.take_held(), std::nullopt);
  EXPECT_FALSE(gate.gated);
  EXPECT_FALSE(gate.hold_if_gated("c"));
}

}  // namespace
}  // namespace qel::daemon
