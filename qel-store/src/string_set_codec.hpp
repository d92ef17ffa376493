#pragma once
// A set of texts in JSON: a list of strings, read with repeats collapsed, written in byte order.

#include <set>
#include <string>

#include "qel/base/json.hpp"

namespace qel::store {

struct StringSetCodec {
  static std::string expected() { return "a sequence"; }
  static json::ReadStatus read(const json::Value& v, std::set<std::string>& out,
                               const json::ReadOptions&) {
    if (!v.is_array()) return Err{json::invalid_type(v, expected())};
    out.clear();
    for (const json::Value& item : v.as_array()) {
      if (!item.is_string()) return Err{json::invalid_type(item, "a string")};
      out.insert(item.as_string());
    }
    return {};
  }
  template <class W>
  static void write(W& w, const std::set<std::string>& v) {
    w.begin_array();
    for (const auto& s : v) w.string(s);
    w.end_array();
  }
};

}  // namespace qel::store
