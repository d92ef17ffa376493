#pragma once
// Unions of record shapes, declared once like plain records. The union is a std::variant, or a
// struct whose one member `value` is that variant (a family with a name of its own).
//
// Internally tagged: the object carries a tag key beside the held shape's own fields.
//   template <> struct qel::json::TaggedSchema<RestRecord> {
//     static constexpr std::string_view name = "RestRecord";
//     static constexpr std::string_view tag_key = "kind";
//     static constexpr std::array<std::string_view, 2> tags{"request", "reply"};  // variant order
//     static constexpr bool allow_array = false;  // optional, default true
//   };
// Written as {"kind":"request", <fields of the shape in order>}. Read from an object whose tag
// key appears once (a repeated tag follows ReadOptions::duplicates like any other key); the
// other keys go to the shape's reader, which skips the ones it does not know. Unless refused,
// also read from an array whose first element is the tag and whose remaining elements are the
// shape's fields in order. A shape without a Schema carries no fields. Name each shape's
// Schema "variant RestRecord::Request" so that its errors read "struct variant
// RestRecord::Request". No shape may have a field named like the tag key.
//
// Untagged: the held shape's own JSON and nothing else; a reader tries the shapes in order and
// takes the first that reads.
//   template <> struct qel::json::UntaggedSchema<RegistryFeedRecord> {
//     static constexpr std::string_view name = "RegistryFeedRecord";
//   };

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "qel/base/json_record.hpp"

namespace qel::json {

template <class T>
struct TaggedSchema;  // specialise: name, tag_key, tags; optionally allow_array
template <class T>
struct UntaggedSchema;  // specialise: name

namespace tagged_detail {

template <class T>
concept Tagged = requires {
  TaggedSchema<T>::tags;
  TaggedSchema<T>::tag_key;
};
template <class T>
concept Untagged = requires {
  UntaggedSchema<T>::name;
};

template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

// The variant a union holds: the union itself, or its `value` member.
template <class T>
auto& held(T& u) {
  if constexpr (is_variant<std::remove_const_t<T>>::value) {
    return u;
  } else {
    return u.value;
  }
}
template <class T>
using Alternatives = std::remove_reference_t<decltype(held(std::declval<T&>()))>;

template <class T>
constexpr bool allow_array() {
  if constexpr (requires { TaggedSchema<T>::allow_array; }) return TaggedSchema<T>::allow_array;
  return true;
}

// Reads alternative I from `body` into `out`; `out` is left alone when the shape refuses.
// A shape without a Schema has no fields.
template <size_t I, class V>
ReadStatus read_as(const Value& body, V& out, const ReadOptions& opts) {
  using A = std::variant_alternative_t<I, V>;
  A shape{};
  if constexpr (detail::HasSchema<A>) {
    auto r = Codec<A>::read(body, shape, opts);
    if (!r) return r;
  } else if (body.is_array() && !body.as_array().empty()) {
    // The array form of a shape without fields is the tag alone.
    return Err{invalid_length(body.as_array().size(), "fewer elements in array")};
  }
  out.template emplace<I>(std::move(shape));
  return {};
}

template <class V>
ReadStatus read_alternative(size_t index, const Value& body, V& out, const ReadOptions& opts) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    ReadStatus r;
    ((I == index ? (r = read_as<I>(body, out, opts), true) : false) || ...);
    return r;
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
}

}  // namespace tagged_detail

template <class T>
requires tagged_detail::Tagged<T>
struct Codec<T, void> {
  using S = TaggedSchema<T>;
  using V = tagged_detail::Alternatives<T>;
  static_assert(S::tags.size() == std::variant_size_v<V>, "one tag per alternative");

  static std::string expected() { return "internally tagged enum " + std::string(S::name); }

  static ReadStatus read(const Value& v, T& out, const ReadOptions& opts) {
    if (v.is_object()) {
      const Value* tag = nullptr;
      for (const Member& m : v.as_object()) {
        if (m.first != S::tag_key) continue;
        if (tag && opts.duplicates == Duplicates::Refuse) return Err{duplicate_field(S::tag_key)};
        tag = &m.second;
      }
      if (!tag) return Err{missing_field(S::tag_key)};
      auto index = tag_index(*tag);
      if (!index) return Err{std::move(index).error()};
      return tagged_detail::read_alternative(*index, v, tagged_detail::held(out), opts);
    }
    if (v.is_array() && tagged_detail::allow_array<T>()) {
      const Array& items = v.as_array();
      if (items.empty()) return Err{invalid_length(0, expected())};
      auto index = tag_index(items[0]);
      if (!index) return Err{std::move(index).error()};
      // The shape reads the elements after the tag as if they were its whole array.
      Value rest(Array(items.begin() + 1, items.end()));
      return tagged_detail::read_alternative(*index, rest, tagged_detail::held(out), opts);
    }
    return Err{invalid_type(v, expected())};
  }

  template <class W>
  static void write(W& w, const T& u) {
    w.begin_object();
    write_members(w, u);
    w.end_object();
  }

  // The tag and the held shape's fields, into an object the caller has opened: for records that
  // carry a union's members among their own.
  template <class W>
  static void write_members(W& w, const T& u) {
    const V& held = tagged_detail::held(u);
    w.key(S::tag_key);
    w.string(S::tags[held.index()]);
    std::visit(
        [&](const auto& shape) {
          if constexpr (detail::HasSchema<std::decay_t<decltype(shape)>>) write_fields(w, shape);
        },
        held);
  }

 private:
  static ReadResult<size_t> tag_index(const Value& tag) {
    if (!tag.is_string()) return Err{invalid_type(tag, "variant identifier")};
    const std::string& text = tag.as_string();
    for (size_t i = 0; i < S::tags.size(); ++i)
      if (S::tags[i] == text) return i;
    return Err{unknown_variant(text, S::tags)};
  }
};

template <class T>
requires tagged_detail::Untagged<T>
struct Codec<T, void> {
  using S = UntaggedSchema<T>;
  using V = tagged_detail::Alternatives<T>;

  static std::string expected() { return "untagged enum " + std::string(S::name); }

  // The reasons each shape refused the value are not worth reporting: the value may have been
  // meant as any of them.
  static ReadStatus read(const Value& v, T& out, const ReadOptions& opts) {
    bool matched = [&]<size_t... I>(std::index_sequence<I...>) {
      return ((tagged_detail::read_as<I>(v, tagged_detail::held(out), opts).ok()) || ...);
    }
    (std::make_index_sequence<std::variant_size_v<V>>{});
    if (!matched) return Err{untagged_mismatch(S::name)};
    return {};
  }

  template <class W>
  static void write(W& w, const T& u) {
    std::visit([&](const auto& shape) { Codec<std::decay_t<decltype(shape)>>::write(w, shape); },
               tagged_detail::held(u));
  }
};

}  // namespace qel::json
