/*
 * Looks up, edits, collapses and compares JSON values whose objects are member lists in which a
 * key may repeat. Lookup scans a list from its end, so the last member with a key counts. Equality
 * goes through the same lookup, and collapsing leaves one member per key holding that last value.
 */
#include "qel/base/json_value.hpp"

#include <unordered_map>

namespace qel::json {

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& members = as_object();
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

void Value::set(std::string_view key, Value value) {
  for (Member& m : as_object()) {
    if (m.first == key) {
      m.second = std::move(value);
      return;
    }
  }
  as_object().emplace_back(std::string(key), std::move(value));
}

// Removes every member with this key, repeats included. Like set, it needs an object: as_object
// throws std::bad_variant_access on any other kind.
bool Value::erase(std::string_view key) {
  Object& members = as_object();
  size_t before = members.size();
  std::erase_if(members, [&](const Member& m) { return m.first == key; });
  return members.size() != before;
}

void Value::dedupe_keys() {
  if (is_array()) {
    for (Value& v : as_array()) v.dedupe_keys();
    return;
  }
  if (!is_object()) return;
  Object& members = as_object();
  if (members.size() > 1) {
    std::unordered_map<std::string_view, size_t> first;
    Object out;
    out.reserve(members.size());
    // `out` never reallocates (reserved above), so views of its keys stay valid.
    for (Member& m : members) {
      auto it = first.find(m.first);
      if (it != first.end()) {
        // A repeat overwrites the value at the key's first position: a:1, b:2, a:3 becomes a:3,
        // b:2.
        out[it->second].second = std::move(m.second);
      } else {
        out.push_back(std::move(m));
        // The view must be of the key now in `out`, since m has been moved from.
        first.emplace(out.back().first, out.size() - 1);
      }
    }
    members = std::move(out);
  }
  // Runs after the collapse, so values dropped above are not walked.
  for (Member& m : members) m.second.dedupe_keys();
}

bool operator==(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::Null:
      return true;
    case Type::Bool:
      return a.as_bool() == b.as_bool();
    case Type::UInt:
      return a.as_uint() == b.as_uint();
    case Type::Int:
      return a.as_int() == b.as_int();
    case Type::Float:
      return a.as_float() == b.as_float();
    case Type::String:
      return a.as_string() == b.as_string();
    case Type::Array:
      return a.as_array() == b.as_array();
    case Type::Object: {
      // As maps, the last of repeated keys counting (as find() reads them): the same keys on
      // both sides, each with equal values. Member counts may differ when a key repeats.
      for (const Member& m : a.as_object()) {
        // Compares what find picks on both sides rather than m.second, so a:1, a:2 equals a:2.
        const Value* other = b.find(m.first);
        if (!other || !(*a.find(m.first) == *other)) return false;
      }
      // Shared keys were compared above; this catches keys that only b has.
      for (const Member& m : b.as_object())
        if (!a.find(m.first)) return false;
      return true;
    }
  }
  return false;
}

}  // namespace qel::json
