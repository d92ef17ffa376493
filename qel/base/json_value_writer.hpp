#pragma once
// Builds a Value through the same calls as Writer, so a record's one declaration can also
// produce an untyped value (for example a payload nested in an envelope).

#include <string_view>
#include <vector>

#include "qel/base/json_value.hpp"

namespace qel::json {

class ValueWriter {
 public:
  void null() { put(Value()); }
  void boolean(bool b) { put(Value(b)); }
  void u64(uint64_t u) { put(Value::uint(u)); }
  void i64(int64_t i) { put(Value::sint(i)); }
  void f64(double d) { put(Value::real(d)); }
  void string(std::string_view s) { put(Value(s)); }
  void value(const Value& v) { put(v); }

  void begin_object() { open(Value::object()); }
  void key(std::string_view k) { key_ = std::string(k); }
  void end_object() { close(); }
  void begin_array() { open(Value::array()); }
  void end_array() { close(); }

  Value take() { return std::move(root_); }

 private:
  struct Open {
    Value value;
    std::string key;  // the key this container is stored under in its parent
  };
  void put(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().value.is_object()) {
      open_.back().value.as_object().emplace_back(std::move(key_), std::move(v));
    } else {
      open_.back().value.push_back(std::move(v));
    }
  }
  void open(Value container) { open_.push_back({std::move(container), std::move(key_)}); }
  void close() {
    Open top = std::move(open_.back());
    open_.pop_back();
    key_ = std::move(top.key);
    put(std::move(top.value));
  }

  std::vector<Open> open_;
  std::string key_;
  Value root_;
};

}  // namespace qel::json
