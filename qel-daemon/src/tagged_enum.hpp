#pragma once
// Enumerations whose variants are told apart by a tag key inside the same JSON object
// ({"role":"busy_controlled","by":"x"}), held as a std::variant. Declared once:
//
//   template <> struct TaggedEnumSchema<Outcome> {
//     static constexpr std::string_view name = "Outcome";
//     static constexpr std::string_view tag = "role";
//     static constexpr std::array<std::string_view, 2> names{"plain", "busy"};  // variant order
//   };
//
// Alternatives with a json::Schema carry further keys beside the tag; alternatives without one
// carry none. Other keys are skipped.

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "qel/base/json.hpp"

namespace qel::daemon {

template <class V>
struct TaggedEnumSchema;

// Writes the record's fields into an object the caller has opened (no braces), honouring the
// schema's omission rules.
template <class T, class W>
void write_record_fields(W& w, const T& record) {
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          using F = std::decay_t<decltype(f)>;
          if (f.omitted(record)) return;
          w.key(f.key);
          F::codec::write(w, F::get(record));
        };
        (one(field), ...);
      },
      json::Schema<T>::fields);
}

template <class V>
struct TaggedEnumCodec {
  using S = TaggedEnumSchema<V>;

  static std::string expected() { return "internally tagged enum " + std::string(S::name); }

  static json::ReadStatus read(const json::Value& v, V& out, const json::ReadOptions& opts) {
    if (!v.is_object()) return Err{json::invalid_type(v, expected())};
    const json::Value* tag = v.find(S::tag);
    if (!tag) return Err{json::missing_field(S::tag)};
    if (!tag->is_string()) return Err{json::invalid_type(*tag, "variant identifier")};
    for (size_t i = 0; i < S::names.size(); ++i) {
      if (S::names[i] == tag->as_string()) return read_alternative(i, v, out, opts);
    }
    return Err{json::unknown_variant(tag->as_string(), S::names)};
  }

  template <class W>
  static void write(W& w, const V& v) {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }

  // The tag and the alternative's fields, into an object the caller has opened.
  template <class W>
  static void write_members(W& w, const V& v) {
    w.key(S::tag);
    w.string(S::names[v.index()]);
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          if constexpr (requires { json::Schema<A>::fields; }) write_record_fields(w, alt);
        },
        v);
  }

 private:
  static json::ReadStatus read_alternative(size_t index, const json::Value& v, V& out,
                                           const json::ReadOptions& opts) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      json::ReadStatus result;
      ((I == index ? (result = read_one<I>(v, out, opts), true) : false) || ...);
      return result;
    }
    (std::make_index_sequence<std::variant_size_v<V>>{});
  }

  template <size_t I>
  static json::ReadStatus read_one(const json::Value& v, V& out, const json::ReadOptions& opts) {
    using A = std::variant_alternative_t<I, V>;
    A alt{};
    if constexpr (requires { json::Schema<A>::fields; }) {
      auto r = json::Codec<A>::read(v, alt, opts);
      if (!r) return r;
    }
    out.template emplace<I>(std::move(alt));
    return {};
  }
};

}  // namespace qel::daemon
