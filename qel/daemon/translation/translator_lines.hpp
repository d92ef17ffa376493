#pragma once
// The translator's line protocol: compact JSON objects, one per line. The broker writes
// ToBinary lines to the translator's standard input and reads KeyCmd lines from its output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qel/base/result.hpp"

namespace qel::daemon {

struct ToBinaryInit {
  std::string endpoint_id;
  std::optional<std::string> node;  // written as null when absent
};
struct ToBinaryEvent {
  std::string envelope;
};
struct ToBinaryInput {};
using ToBinary = std::variant<ToBinaryInit, ToBinaryEvent, ToBinaryInput>;

// {"type":"init",...} and so on, without the line feed.
std::string encode_to_binary(const ToBinary& line);

struct KeyCmdKey {
  std::string name;
  bool operator==(const KeyCmdKey&) const = default;
};
struct KeyCmdText {
  std::string text;
  bool operator==(const KeyCmdText&) const = default;
};
struct KeyCmdDelay {
  uint64_t delay_ms = 0;
  bool operator==(const KeyCmdDelay&) const = default;
};
struct KeyCmdCommit {
  bool operator==(const KeyCmdCommit&) const = default;
};
using KeyCmd = std::variant<KeyCmdKey, KeyCmdText, KeyCmdDelay, KeyCmdCommit>;

// One stripped, non-empty line. The forms are tried in the order key, text, delay_ms, commit;
// the first whose member is present once with the right JSON type wins. The error is the JSON
// reader's message, or "data did not match any variant of untagged enum KeyCmd".
Result<KeyCmd, std::string> parse_key_cmd(std::string_view line);

}  // namespace qel::daemon
