#pragma once
// How C++ types map to JSON values, both ways. A record type is declared once, by a
// Schema<T> specialisation that lists its fields; that list drives reading and writing, so the
// two cannot drift apart. See json_record.hpp for the field declarations.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qel/base/json_error.hpp"
#include "qel/base/json_value.hpp"

namespace qel::json {

enum class Duplicates {
  Refuse,    // a key given twice refuses the record or map ("duplicate field `x`")
  LastWins,  // a key given twice counts once, with its last value
};

struct ReadOptions {
  Duplicates duplicates = Duplicates::Refuse;
};

template <class T, class Enable = void>
struct Codec;  // specialised for every type that has a JSON form

// ---- integers ------------------------------------------------------------------------------

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1:
        return "i8";
      case 2:
        return "i16";
      case 4:
        return "i32";
      default:
        return "i64";
    }
  } else {
    switch (sizeof(T)) {
      case 1:
        return "u8";
      case 2:
        return "u16";
      case 4:
        return "u32";
      default:
        return "u64";
    }
  }
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string expected() { return std::string(integer_name<T>()); }

  static ReadStatus read(const Value& v, T& out, const ReadOptions&) {
    if (v.type() == Type::UInt) {
      uint64_t u = v.as_uint();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return Err{invalid_value(v, expected())};
      out = static_cast<T>(u);
      return {};
    }
    if (v.type() == Type::Int) {
      int64_t i = v.as_int();
      if constexpr (std::is_unsigned_v<T>) {
        return Err{invalid_value(v, expected())};
      } else {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()))
          return Err{invalid_value(v, expected())};
        out = static_cast<T>(i);
        return {};
      }
    }
    return Err{invalid_type(v, expected())};
  }

  template <class W>
  static void write(W& w, const T& v) {
    if constexpr (std::is_signed_v<T>)
      w.i64(static_cast<int64_t>(v));
    else
      w.u64(static_cast<uint64_t>(v));
  }
};

// ---- scalars -------------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static ReadStatus read(const Value& v, bool& out, const ReadOptions&) {
    if (!v.is_bool()) return Err{invalid_type(v, expected())};
    out = v.as_bool();
    return {};
  }
  template <class W>
  static void write(W& w, bool v) {
    w.boolean(v);
  }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  static ReadStatus read(const Value& v, double& out, const ReadOptions&) {
    switch (v.type()) {
      case Type::Float:
        out = v.as_float();
        return {};
      case Type::UInt:
        out = static_cast<double>(v.as_uint());
        return {};
      case Type::Int:
        out = static_cast<double>(v.as_int());
        return {};
      default:
        return Err{invalid_type(v, expected())};
    }
  }
  template <class W>
  static void write(W& w, double v) {
    w.f64(v);
  }
};

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static ReadStatus read(const Value& v, std::string& out, const ReadOptions&) {
    if (!v.is_string()) return Err{invalid_type(v, expected())};
    out = v.as_string();
    return {};
  }
  template <class W>
  static void write(W& w, const std::string& v) {
    w.string(v);
  }
};

// An untyped value kept inside a typed record, as it was read.
template <>
struct Codec<Value> {
  static std::string expected() { return "any valid JSON value"; }
  static ReadStatus read(const Value& v, Value& out, const ReadOptions&) {
    out = v;
    return {};
  }
  template <class W>
  static void write(W& w, const Value& v) {
    w.value(v);
  }
};

// ---- containers ----------------------------------------------------------------------------

// null reads as no value; any other value must have the form `Inner` reads.
template <class T, class Inner = Codec<T>>
struct OptionalCodec {
  static std::string expected() { return Inner::expected(); }
  static ReadStatus read(const Value& v, std::optional<T>& out, const ReadOptions& opts) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    auto r = Inner::read(v, inner, opts);
    if (!r) return r;
    out = std::move(inner);
    return {};
  }
  template <class W>
  static void write(W& w, const std::optional<T>& v) {
    if (v)
      Inner::write(w, *v);
    else
      w.null();
  }
};

template <class T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static ReadStatus read(const Value& v, std::vector<T>& out, const ReadOptions& opts) {
    if (!v.is_array()) return Err{invalid_type(v, expected())};
    out.clear();
    out.reserve(v.as_array().size());
    for (const Value& e : v.as_array()) {
      T item{};
      auto r = Codec<T>::read(e, item, opts);
      if (!r) return r;
      out.push_back(std::move(item));
    }
    return {};
  }
  template <class W>
  static void write(W& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// A set as a JSON array: written in ascending order, read with repeats collapsed.
template <class T, class Cmp>
struct Codec<std::set<T, Cmp>> {
  static std::string expected() { return "a sequence"; }
  static ReadStatus read(const Value& v, std::set<T, Cmp>& out, const ReadOptions& opts) {
    if (!v.is_array()) return Err{invalid_type(v, expected())};
    out.clear();
    for (const Value& e : v.as_array()) {
      T item{};
      auto r = Codec<T>::read(e, item, opts);
      if (!r) return r;
      out.insert(std::move(item));
    }
    return {};
  }
  template <class W>
  static void write(W& w, const std::set<T, Cmp>& v) {
    w.begin_array();
    for (const T& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

namespace detail {

// For each member, whether a later member has the same key: one pass with a set, so a large map
// from a peer costs n log n rather than a scan of the rest per member.
inline std::vector<bool> superseded_members(const Object& members) {
  std::vector<bool> superseded(members.size(), false);
  std::set<std::string_view> later;
  for (size_t m = members.size(); m-- > 0;) superseded[m] = !later.insert(members[m].first).second;
  return superseded;
}

}  // namespace detail

// A map keyed by text, written in key order. With `LaterWins` every value is read and a
// repeated key keeps the later one. Otherwise a repeated key follows `opts.duplicates` as a
// record's fields do: it is refused ("duplicate field `k`"), or counts once with its last value
// and the earlier ones are not read at all. The values follow `opts` either way.
template <class M, bool LaterWins>
struct MapCodec;

template <class T, class Cmp, bool LaterWins>
struct MapCodec<std::map<std::string, T, Cmp>, LaterWins> {
  static std::string expected() { return "a map"; }
  static ReadStatus read(const Value& v, std::map<std::string, T, Cmp>& out,
                         const ReadOptions& opts) {
    if (!v.is_object()) return Err{invalid_type(v, expected())};
    out.clear();
    const Object& members = v.as_object();
    const std::vector<bool> superseded = !LaterWins && opts.duplicates == Duplicates::LastWins
                                             ? detail::superseded_members(members)
                                             : std::vector<bool>();
    for (size_t m = 0; m < members.size(); ++m) {
      if (!superseded.empty() && superseded[m]) continue;
      if constexpr (LaterWins) {
        T item{};
        auto r = Codec<T>::read(members[m].second, item, opts);
        if (!r) return r;
        out.insert_or_assign(members[m].first, std::move(item));
      } else {
        auto [slot, fresh] = out.try_emplace(members[m].first);
        if (!fresh) return Err{duplicate_field(members[m].first)};
        auto r = Codec<T>::read(members[m].second, slot->second, opts);
        if (!r) return r;
      }
    }
    return {};
  }
  template <class W>
  static void write(W& w, const std::map<std::string, T, Cmp>& v) {
    w.begin_object();
    for (const auto& [k, item] : v) {
      w.key(k);
      Codec<T>::write(w, item);
    }
    w.end_object();
  }
};

template <class T, class Cmp>
struct Codec<std::map<std::string, T, Cmp>> : MapCodec<std::map<std::string, T, Cmp>, false> {};

// The codec of a map (or an optional map) whose format gives a repeated key its later value,
// whatever the reader's rule for the record around it: a field given twice is still that
// record's business. Declared with the field:
//   defaulted<&R::tips, LaterValueWins<decltype(R::tips)>>("tips")
template <class M>
struct LaterValueWins : MapCodec<M, true> {};

template <class M>
struct LaterValueWins<std::optional<M>> : OptionalCodec<M, LaterValueWins<M>> {};

}  // namespace qel::json
