/*
 * Turns JSON reader errors into text and rewrites parsed values in place so that repeated keys
 * collapse, descending through arrays and objects.
 */
#include "qel/daemon/protocol/codec.hpp"

namespace qel::daemon {

std::string json_error_text(const json::Error& error) {
  if (error.line == 0) return error.message;
  return error.message + " at line " + std::to_string(error.line) + " column " +
         std::to_string(error.column);
}

namespace {

bool has_repeated_key(const json::Object& members) {
  // At the caller's limit of 32 members this compares at most 496 pairs, without allocating.
  for (size_t i = 1; i < members.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (members[i].first == members[j].first) return true;
  return false;
}

}  // namespace

void collapse_repeated_keys(json::Value& value) {
  if (value.is_array()) {
    for (json::Value& item : value.as_array()) collapse_repeated_keys(item);
    return;
  }
  if (!value.is_object()) return;
  json::Object& members = value.as_object();
  // Quadratic only for small objects; larger ones go straight to the hashing pass.
  if (members.size() > 32 || has_repeated_key(members)) {
    value.dedupe_keys();
    return;
  }
  for (json::Member& m : members) collapse_repeated_keys(m.second);
}

}  // namespace qel::daemon
