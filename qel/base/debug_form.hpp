#pragma once
// The debug form of outcome and error values, as status lines and reports print them:
//
//   Refused                                  a variant without values
//   Failed("open a: no such file")           a variant with unnamed values, ", " between them
//   Sent { bytes: 42 }                       a variant with named fields
//   Answered { subnet: "home", serving: true }
//   ["a", "b"]   Some(3)   None              lists and optional values
//
// Text is quoted by debug_quote. A type takes part by specialising DebugForm<T> (or by having a
// member `std::string debug_form() const`); the builders and debug_form() then format it
// wherever it appears, inside lists and optional values too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qel/base/debug_quote.hpp"

namespace qel {

template <class T, class Enable = void>
struct DebugForm;  // specialise: static std::string of(const T&)

template <class T>
std::string debug_form(const T& value) {
  return DebugForm<T>::of(value);
}

template <>
struct DebugForm<std::string> {
  static std::string of(const std::string& v) { return debug_quote(v); }
};
template <>
struct DebugForm<std::string_view> {
  static std::string of(std::string_view v) { return debug_quote(v); }
};
template <>
struct DebugForm<const char*> {
  static std::string of(const char* v) { return debug_quote(v); }
};
template <size_t N>
struct DebugForm<char[N]> {
  static std::string of(const char (&v)[N]) { return debug_quote(std::string_view(v)); }
};
template <>
struct DebugForm<bool> {
  static std::string of(bool v) { return v ? "true" : "false"; }
};
template <class T>
struct DebugForm<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                     !std::is_same_v<T, char>>> {
  static std::string of(T v) { return std::to_string(v); }
};

template <class T>
struct DebugForm<std::optional<T>> {
  static std::string of(const std::optional<T>& v) {
    if (!v) return "None";
    return "Some(" + debug_form(*v) + ")";
  }
};

template <class T>
struct DebugForm<std::vector<T>> {
  static std::string of(const std::vector<T>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ", ";
      out += debug_form(v[i]);
    }
    out += ']';
    return out;
  }
};

template <class T>
struct DebugForm<T, std::void_t<decltype(std::declval<const T&>().debug_form())>> {
  static std::string of(const T& v) { return v.debug_form(); }
};

// A variant with unnamed values: Name(a, b). With none it is the bare name.
class DebugTuple {
 public:
  explicit DebugTuple(std::string_view name) : out_(name) {}

  template <class T>
  DebugTuple& item(const T& value) {
    return item_form(debug_form(value));
  }
  // A value already in its debug form.
  DebugTuple& item_form(std::string_view form);
  std::string finish() const;

 private:
  std::string out_;
  size_t items_ = 0;
};

// A variant with named fields: Name { a: 1, b: "x" }. With none it is the bare name.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}

  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    return field_form(name, debug_form(value));
  }
  DebugStruct& field_form(std::string_view name, std::string_view form);
  std::string finish() const;

 private:
  std::string out_;
  size_t fields_ = 0;
};

}  // namespace qel
