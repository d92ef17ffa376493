/*
 * Reads a JSON array of strings into a set, stopping at the first element that is not a string.
 */
#include "qel/net/net/notif.hpp"

namespace qel::net {

json::ReadStatus StringSetCodec::read(const json::Value& v, std::set<std::string>& out,
                                      const json::ReadOptions&) {
  if (!v.is_array()) return Err{json::invalid_type(v, expected())};
  out.clear();
  for (const json::Value& item : v.as_array()) {
    // Items inserted before the bad one stay in out.
    if (!item.is_string()) return Err{json::invalid_type(item, "a string")};
    out.insert(item.as_string());
  }
  return {};
}

}  // namespace qel::net
