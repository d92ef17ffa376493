#pragma once
// Record families that hold one of several record shapes, declared once like plain records.
//
// A family is a struct with one member `value`, a std::variant of record structs that each
// have a qel::json::Schema. Two ways to tell the shapes apart on the wire:
//
// Internally tagged: the object carries a tag key ("kind") beside the shape's own fields.
//   struct RestRecord {
//     struct Request { ... };  struct Reply { ... };
//     std::variant<Request, Reply> value;
//   };
//   template <> struct qel::net::TaggedSchema<RestRecord> {
//     static constexpr std::string_view name = "RestRecord";
//     static constexpr std::string_view tag_key = "kind";
//     static constexpr std::array<std::string_view, 2> tags{"request", "reply"};
//   };
// Written as {"kind":"request", <fields of Request in order>}. Read from an object whose tag
// key appears exactly once anywhere among the members (other keys go to the shape's reader,
// which skips the ones it does not know), or from an array whose first element is the tag and
// whose remaining elements are the shape's fields in order. Name each shape's Schema
// "variant RestRecord::Request" so that its errors read "struct variant RestRecord::Request".
// No shape may have a field named like the tag key.
//
// Untagged: the object of the held shape and nothing else; a reader tries the shapes in
// order and takes the first that reads.
//   template <> struct qel::net::UntaggedSchema<RegistryFeedRecord> {
//     static constexpr std::string_view name = "RegistryFeedRecord";
//   };

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "qel/base/json.hpp"

namespace qel::net {

template <class F>
struct TaggedSchema;
template <class F>
struct UntaggedSchema;

namespace tagged_detail {

template <class F>
concept Tagged = requires {
  TaggedSchema<F>::tags;
  TaggedSchema<F>::tag_key;
};
template <class F>
concept Untagged = requires {
  UntaggedSchema<F>::name;
};

template <class F>
using Alternatives = decltype(std::declval<F&>().value);

template <size_t I, class V>
json::ReadStatus read_as(const json::Value& body, V& out, const json::ReadOptions& opts) {
  std::variant_alternative_t<I, V> shape{};
  auto r = json::Codec<decltype(shape)>::read(body, shape, opts);
  if (!r) return r;
  out.template emplace<I>(std::move(shape));
  return {};
}

template <class V>
json::ReadStatus read_alternative(size_t index, const json::Value& body, V& out,
                                  const json::ReadOptions& opts) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    json::ReadStatus r;
    ((I == index ? (r = read_as<I>(body, out, opts), true) : false) || ...);
    return r;
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
}

}  // namespace tagged_detail
}  // namespace qel::net

namespace qel::json {

template <class F>
requires qel::net::tagged_detail::Tagged<F>
struct Codec<F, void> {
  using S = qel::net::TaggedSchema<F>;
  using V = qel::net::tagged_detail::Alternatives<F>;
  static_assert(S::tags.size() == std::variant_size_v<V>, "one tag per alternative");

  static std::string expected() { return "internally tagged enum " + std::string(S::name); }

  static ReadResult<size_t> tag_index(const Value& tag) {
    if (!tag.is_string()) return Err{invalid_type(tag, "variant identifier")};
    const std::string& text = tag.as_string();
    for (size_t i = 0; i < S::tags.size(); ++i)
      if (S::tags[i] == text) return i;
    return Err{unknown_variant(text, S::tags)};
  }

  static ReadStatus read(const Value& v, F& out, const ReadOptions& opts) {
    if (v.is_object()) {
      const Value* tag = nullptr;
      for (const Member& m : v.as_object()) {
        if (m.first != S::tag_key) continue;
        if (tag) return Err{duplicate_field(S::tag_key)};
        tag = &m.second;
      }
      if (!tag) return Err{missing_field(S::tag_key)};
      auto index = tag_index(*tag);
      if (!index) return Err{std::move(index).error()};
      return qel::net::tagged_detail::read_alternative(*index, v, out.value, opts);
    }
    if (v.is_array()) {
      const Array& items = v.as_array();
      if (items.empty()) return Err{invalid_length(0, expected())};
      auto index = tag_index(items[0]);
      if (!index) return Err{std::move(index).error()};
      // The shape reads the elements after the tag as if they were its whole array.
      Value rest(Array(items.begin() + 1, items.end()));
      return qel::net::tagged_detail::read_alternative(*index, rest, out.value, opts);
    }
    return Err{invalid_type(v, expected())};
  }

  template <class W>
  static void write(W& w, const F& f) {
    std::visit(
        [&](const auto& shape) {
          w.begin_object();
          w.key(S::tag_key);
          w.string(S::tags[f.value.index()]);
          json::write_fields(w, shape);
          w.end_object();
        },
        f.value);
  }
};

template <class F>
requires qel::net::tagged_detail::Untagged<F>
struct Codec<F, void> {
  using S = qel::net::UntaggedSchema<F>;
  using V = qel::net::tagged_detail::Alternatives<F>;

  static std::string expected() { return "untagged enum " + std::string(S::name); }

  // The reasons each shape refused the value are not worth reporting: the value may have
  // been meant as any of them.
  static ReadStatus read(const Value& v, F& out, const ReadOptions& opts) {
    bool matched = [&]<size_t... I>(std::index_sequence<I...>) {
      return ((qel::net::tagged_detail::read_as<I>(v, out.value, opts).ok()) || ...);
    }
    (std::make_index_sequence<std::variant_size_v<V>>{});
    if (!matched) return Err{untagged_mismatch(S::name)};
    return {};
  }

  template <class W>
  static void write(W& w, const F& f) {
    std::visit([&](const auto& shape) { Codec<std::decay_t<decltype(shape)>>::write(w, shape); },
               f.value);
  }
};

}  // namespace qel::json
