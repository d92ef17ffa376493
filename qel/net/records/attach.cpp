/*
 * Reads an attach intent from a string or a one-member map and gives the name it is written by,
 * both through one table.
 */
#include "qel/net/records/attach.hpp"

namespace qel::json {
namespace {

using qel::net::AttachIntent;

// Each position equals the enumerator's value, which both casts below rely on: "take" at index 2
// is AttachIntent::Take. Reordering only one side would swap meanings on the wire.
constexpr std::array<std::string_view, 3> kIntentNames{"viewer", "control", "take"};

ReadStatus read_intent_name(std::string_view text, AttachIntent& out) {
  for (size_t i = 0; i < kIntentNames.size(); ++i) {
    if (kIntentNames[i] == text) {
      out = static_cast<AttachIntent>(i);
      return {};
    }
  }
  return Err{unknown_variant(text, kIntentNames)};
}

}  // namespace

ReadStatus Codec<AttachIntent, void>::read(const Value& v, AttachIntent& out, const ReadOptions&) {
  if (v.is_string()) return read_intent_name(v.as_string(), out);
  if (v.is_object() && v.as_object().size() == 1) {
    const Member& only = v.as_object()[0];
    // Either empty payload will do, since an intent carries no data.
    bool unit =
        only.second.is_null() || (only.second.is_object() && only.second.as_object().empty());
    if (!unit) return Err{invalid_type(only.second, "unit variant")};
    return read_intent_name(only.first, out);
  }
  return Err{invalid_type(v, "string or map")};
}

std::string_view Codec<AttachIntent, void>::name_of(AttachIntent intent) {
  return kIntentNames[static_cast<size_t>(intent)];
}

}  // namespace qel::json
