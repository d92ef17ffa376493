#pragma once
// A JSON value that keeps what typed readers need to be exact: object members in the order
// they were written (duplicates included, so a reader can refuse them), and numbers as
// unsigned, negative or floating point, the way they were spelled.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qel::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

enum class Type { Null, Bool, UInt, Int, Float, String, Array, Object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  // Integers go through these so that int, long and unsigned never pick a surprising overload.
  static Value uint(uint64_t u) { return Value(Tag{}, u); }
  static Value sint(int64_t i) {
    return i >= 0 ? Value(Tag{}, static_cast<uint64_t>(i)) : Value(Tag{}, i);
  }
  static Value real(double d) { return Value(Tag{}, d); }
  static Value object() { return Value(Object{}); }
  static Value array() { return Value(Array{}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }
  bool is_number() const {
    return type() == Type::UInt || type() == Type::Int || type() == Type::Float;
  }

  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }  // always negative
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The value of the last member named `key` (the one a last-wins reader keeps), or null
  // when this is not an object or has no such member.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Replaces the member in place, keeping its position, or appends it.
  void set(std::string_view key, Value value);
  bool erase(std::string_view key);
  void push_back(Value value) { as_array().push_back(std::move(value)); }

  // Collapses repeated keys, at every depth: the first position holds the last value.
  void dedupe_keys();

  // Objects compare as maps (member order does not matter); numbers compare by kind and value.
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Tag {};
  Value(Tag, uint64_t u) : v_(u) {}
  Value(Tag, int64_t i) : v_(i) {}
  Value(Tag, double d) : v_(d) {}

  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

}  // namespace qel::json
