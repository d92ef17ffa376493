#include "qel/daemon/translation/translator_lines.hpp"

#include "qel/base/json.hpp"

namespace qel::daemon {
namespace {

// The member's value when the key occurs exactly once.
const json::Value* only_member(const json::Object& members, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& [k, v] : members) {
    if (k != key) continue;
    if (found) return nullptr;
    found = &v;
  }
  return found;
}

}  // namespace

std::string encode_to_binary(const ToBinary& line) {
  json::Value v = json::Value::object();
  if (const auto* init = std::get_if<ToBinaryInit>(&line)) {
    v.set("type", "init");
    v.set("endpoint_id", init->endpoint_id);
    v.set("node", init->node ? json::Value(*init->node) : json::Value(nullptr));
  } else if (const auto* event = std::get_if<ToBinaryEvent>(&line)) {
    v.set("type", "event");
    v.set("envelope", event->envelope);
  } else {
    v.set("type", "input");
  }
  return json::to_text(v);
}

Result<KeyCmd, std::string> parse_key_cmd(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return Err{parsed.error().message};
  static const std::string kNoVariant = "data did not match any variant of untagged enum KeyCmd";
  if (!parsed->is_object()) return Err{kNoVariant};
  const auto& members = parsed->as_object();
  if (const auto* v = only_member(members, "key"); v && v->is_string())
    return KeyCmd(KeyCmdKey{v->as_string()});
  if (const auto* v = only_member(members, "text"); v && v->is_string())
    return KeyCmd(KeyCmdText{v->as_string()});
  if (const auto* v = only_member(members, "delay_ms"); v && v->type() == json::Type::UInt)
    return KeyCmd(KeyCmdDelay{v->as_uint()});
  if (const auto* v = only_member(members, "commit"); v && v->is_bool())
    return KeyCmd(KeyCmdCommit{});
  return Err{kNoVariant};
}

}  // namespace qel::daemon
