#pragma once
// Records and enumerations, declared once.
//
//   struct Size { uint16_t rows = 0; uint16_t cols = 0; std::optional<std::string> who; };
//   template <> struct qel::json::Schema<Size> {
//     static constexpr std::string_view name = "SizeEvent";
//     static constexpr auto fields = std::tuple{
//         required<&Size::rows>("rows"),
//         required<&Size::cols>("cols"),
//         optional<&Size::who>("who", Omit::IfNone),
//     };
//   };
//
// Reading takes a JSON object (keys in any order, unknown keys skipped unless the schema sets
// `deny_unknown`) or a JSON array of the values in field order. A missing required key gives
// "missing field `k`"; a defaulted field keeps the value the record's default constructor
// gave it. Writing emits the keys in field order.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "qel/base/json_codec.hpp"
#include "qel/base/json_parse.hpp"
#include "qel/base/json_value_writer.hpp"
#include "qel/base/json_writer.hpp"

namespace qel::json {

template <class T>
struct Schema;  // specialise: name, fields; optionally deny_unknown, allow_array

template <class E>
struct EnumSchema;  // specialise: name, variants (array of {E, "text"})

enum class Presence : uint8_t {
  Required,   // missing key refuses the record
  Optional,   // std::optional member: a missing key or null reads as no value
  Defaulted,  // missing key keeps the default member value; null is still refused
};

enum class Omit : uint8_t {
  Never,    // always written (no value as null)
  IfNone,   // left out when the optional holds no value
  IfFalse,  // left out when false
  IfZero,   // left out when 0
  IfEmpty,  // left out when the text or list is empty
};

template <class M>
struct member_traits;
template <class C, class M>
struct member_traits<M C::*> {
  using record = C;
  using type = M;
};

template <auto Member, class C = void>
struct Field {
  using record = typename member_traits<decltype(Member)>::record;
  using type = typename member_traits<decltype(Member)>::type;
  using codec = std::conditional_t<std::is_void_v<C>, Codec<type>, C>;

  std::string_view key;
  Presence presence;
  Omit omit;
  bool array_skippable;  // the array form may end before this field

  static type& get(record& r) { return r.*Member; }
  static const type& get(const record& r) { return r.*Member; }

  bool omitted(const record& r) const {
    const type& v = get(r);
    switch (omit) {
      case Omit::Never:
        return false;
      case Omit::IfNone:
        if constexpr (requires { v.has_value(); }) return !v.has_value();
        return false;
      case Omit::IfFalse:
        if constexpr (std::is_same_v<type, bool>) return !v;
        return false;
      case Omit::IfZero:
        if constexpr (std::is_arithmetic_v<type>) {
          return v == 0;
        } else if constexpr (requires { v.has_value(); }) {
          if constexpr (std::is_arithmetic_v<std::decay_t<decltype(*v)>>)
            return v.has_value() && *v == 0;
        }
        return false;
      case Omit::IfEmpty:
        if constexpr (requires { v.empty(); }) return v.empty();
        return false;
    }
    return false;
  }
};

template <auto Member, class C = void>
constexpr Field<Member, C> required(std::string_view key) {
  return {key, Presence::Required, Omit::Never, false};
}
template <auto Member, class C = void>
constexpr Field<Member, C> optional(std::string_view key, Omit omit = Omit::Never) {
  return {key, Presence::Optional, omit, true};
}
template <auto Member, class C = void>
constexpr Field<Member, C> defaulted(std::string_view key, Omit omit = Omit::Never) {
  return {key, Presence::Defaulted, omit, true};
}
// Records read by a strict positional reader need every element even for optional fields.
template <class F>
constexpr F positional(F f) {
  f.array_skippable = false;
  return f;
}

namespace detail {

template <class T>
concept HasSchema = requires {
  Schema<T>::fields;
};
template <class E>
concept HasEnumSchema = requires {
  EnumSchema<E>::variants;
};

template <class T>
concept HasDenyUnknown = requires {
  Schema<T>::deny_unknown;
};
template <class T>
concept HasAllowArray = requires {
  Schema<T>::allow_array;
};

template <class T>
constexpr bool deny_unknown() {
  if constexpr (HasDenyUnknown<T>) return Schema<T>::deny_unknown;
  return false;
}
template <class T>
constexpr bool allow_array() {
  if constexpr (HasAllowArray<T>) return Schema<T>::allow_array;
  return true;
}

template <class T>
constexpr size_t field_count() {
  return std::tuple_size_v<std::decay_t<decltype(Schema<T>::fields)>>;
}

template <class T>
std::string struct_name() {
  return "struct " + std::string(Schema<T>::name);
}

template <class T>
std::string length_expectation() {
  constexpr size_t n = field_count<T>();
  return struct_name<T>() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

template <class T>
auto keys() {
  std::array<std::string_view, field_count<T>()> out{};
  std::apply(
      [&](const auto&... f) {
        size_t i = 0;
        ((out[i++] = f.key), ...);
      },
      Schema<T>::fields);
  return out;
}

template <class F>
ReadStatus read_field(const F& f, const Value& v, typename F::record& out,
                      const ReadOptions& opts) {
  (void)f;
  return F::codec::read(v, F::get(out), opts);
}

// Calls fn(field, index) for the field at `index` (a run-time index into the tuple).
template <class T, class Fn>
auto visit_field(size_t index, Fn&& fn) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    ReadStatus result;
    ((I == index ? (result = fn(std::get<I>(Schema<T>::fields)), true) : false) || ...);
    return result;
  }
  (std::make_index_sequence<field_count<T>()>{});
}

template <class T>
ReadStatus read_object(const Value& v, T& out, const ReadOptions& opts) {
  constexpr size_t n = field_count<T>();
  static const auto names = keys<T>();
  std::array<bool, n> seen{};
  const Object& members = v.as_object();
  for (size_t m = 0; m < members.size(); ++m) {
    const std::string& key = members[m].first;
    if (opts.duplicates == Duplicates::LastWins) {
      bool later = false;
      for (size_t k = m + 1; k < members.size() && !later; ++k) later = members[k].first == key;
      if (later) continue;
    }
    size_t index = n;
    for (size_t i = 0; i < n; ++i)
      if (names[i] == key) {
        index = i;
        break;
      }
    if (index == n) {
      if constexpr (deny_unknown<T>()) return Err{unknown_field(key, names)};
      continue;
    }
    if (seen[index]) return Err{duplicate_field(key)};
    seen[index] = true;
    auto r = visit_field<T>(
        index, [&](const auto& f) { return read_field(f, members[m].second, out, opts); });
    if (!r) return r;
  }
  // Checked in field order, so the first missing required key is the one named.
  ReadStatus missing;
  std::apply(
      [&](const auto&... f) {
        size_t i = 0;
        auto check = [&](const auto& field) {
          if (missing.ok() && !seen[i] && field.presence == Presence::Required)
            missing = Err{missing_field(field.key)};
          ++i;
        };
        (check(f), ...);
      },
      Schema<T>::fields);
  return missing;
}

template <class T>
ReadStatus read_array(const Value& v, T& out, const ReadOptions& opts) {
  constexpr size_t n = field_count<T>();
  const Array& items = v.as_array();
  ReadStatus result;
  std::apply(
      [&](const auto&... f) {
        size_t i = 0;
        auto one = [&](const auto& field) {
          if (!result.ok()) return;
          if (i < items.size()) {
            result = read_field(field, items[i], out, opts);
          } else if (!field.array_skippable) {
            result = Err{invalid_length(items.size(), length_expectation<T>())};
          }
          ++i;
        };
        (one(f), ...);
      },
      Schema<T>::fields);
  if (!result) return result;
  if (items.size() > n) return Err{invalid_length(items.size(), "fewer elements in array")};
  return {};
}

}  // namespace detail

// Writes a record's members (not the braces around them), for wrappers that add members of
// their own, such as the tag of a tagged union.
template <class W, class T>
requires detail::HasSchema<T>
void write_fields(W& w, const T& v) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          using F = std::decay_t<decltype(field)>;
          if (field.omitted(v)) return;
          w.key(field.key);
          F::codec::write(w, F::get(v));
        };
        (one(f), ...);
      },
      Schema<T>::fields);
}

// Every type with a Schema reads and writes as a record.
template <class T>
requires detail::HasSchema<T>
struct Codec<T, void> {
  static std::string expected() { return detail::struct_name<T>(); }

  static ReadStatus read(const Value& v, T& out, const ReadOptions& opts) {
    if (v.is_object()) return detail::read_object(v, out, opts);
    if (v.is_array() && detail::allow_array<T>()) return detail::read_array(v, out, opts);
    return Err{invalid_type(v, expected())};
  }

  template <class W>
  static void write(W& w, const T& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
};

// Every enumeration with an EnumSchema reads and writes as one of its texts.
template <class E>
requires(std::is_enum_v<E>&& detail::HasEnumSchema<E>) struct Codec<E, void> {
  static std::string expected() { return "variant identifier"; }

  static auto names() {
    constexpr auto& variants = EnumSchema<E>::variants;
    std::array<std::string_view, variants.size()> out{};
    for (size_t i = 0; i < variants.size(); ++i) out[i] = variants[i].second;
    return out;
  }

  static ReadStatus read_name(const Value& v, std::string_view text, E& out) {
    (void)v;
    for (const auto& [value, name] : EnumSchema<E>::variants) {
      if (name == text) {
        out = value;
        return {};
      }
    }
    static const auto all = names();
    return Err{unknown_variant(text, all)};
  }

  static ReadStatus read(const Value& v, E& out, const ReadOptions&) {
    if (v.is_string()) return read_name(v, v.as_string(), out);
    // A unit variant may also come as a one-key map whose value is null.
    if (v.is_object() && v.as_object().size() == 1 && v.as_object()[0].second.is_null())
      return read_name(v, v.as_object()[0].first, out);
    return Err{invalid_type(v, "string or map")};
  }

  static std::string_view name_of(E e) {
    for (const auto& [value, name] : EnumSchema<E>::variants)
      if (value == e) return name;
    return {};
  }

  template <class W>
  static void write(W& w, E e) {
    w.string(name_of(e));
  }
};

// ---- entry points --------------------------------------------------------------------------

template <class T>
ReadResult<T> from_value(const Value& v, const ReadOptions& opts = {}) {
  T out{};
  auto r = Codec<T>::read(v, out, opts);
  if (!r) return Err{std::move(r).error()};
  return out;
}

// Parses and reads in one go; repeated keys follow `opts.duplicates` at every depth, but for
// those of a map declared LaterValueWins.
template <class T>
ReadResult<T> from_text(std::string_view text, const ReadOptions& opts = {}) {
  auto v = parse(text);
  if (!v) return Err{std::move(v).error()};
  return from_value<T>(*v, opts);
}

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

template <class T>
std::string to_text(const T& v, Style style = Style::Compact) {
  std::string out;
  Writer w(out, style);
  Codec<T>::write(w, v);
  return out;
}

template <class T>
Value to_value(const T& v) {
  ValueWriter w;
  Codec<T>::write(w, v);
  return w.take();
}

}  // namespace qel::json
