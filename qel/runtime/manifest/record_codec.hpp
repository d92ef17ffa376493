#pragma once
// The one table reader and writer of the manifest. A record is declared once as a list of
// fields (key, presence, codec, when to leave it out); reading in the map and sequence forms
// and writing back are driven by that list, so the writer cannot drift from the reader.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "qel/runtime/manifest/value_codecs.hpp"

namespace qel::runtime::manifest {

enum class Presence { Required, Optional, Defaulted };
// When the writer leaves a defaulted field out.
enum class Omit { Never, WhenDefault };

template <class R, class C, class M>
struct Field {
  using Record = R;
  using Codec = C;
  using Member = M;
  std::string_view key;
  M R::*member;
  Presence presence;
  Omit omit;
};

template <class C, class R>
constexpr Field<R, C, typename C::Type> required(std::string_view key, typename C::Type R::*m) {
  return {key, m, Presence::Required, Omit::Never};
}

template <class C, class R>
constexpr Field<R, C, std::optional<typename C::Type>> optional(
    std::string_view key, std::optional<typename C::Type> R::*m) {
  return {key, m, Presence::Optional, Omit::WhenDefault};
}

// Missing reads as the type's value-initialised default (false, empty, index 0 of an enum).
template <class C, class R>
constexpr Field<R, C, typename C::Type> defaulted(std::string_view key, typename C::Type R::*m,
                                                  Omit omit) {
  return {key, m, Presence::Defaulted, omit};
}

// Specialised per record in fields.hpp: kName and fields().
template <class R>
struct RecordTraits;

template <class R>
struct RecordCodec {
  using Type = R;
  using Traits = RecordTraits<R>;
  static constexpr auto kFields = Traits::fields();
  static constexpr size_t kCount = std::tuple_size_v<decltype(kFields)>;

  static std::string expected() { return "struct " + std::string(Traits::kName); }
  static std::string sequence_text() {
    return expected() + " with " + std::to_string(kCount) +
           (kCount == 1 ? " element" : " elements");
  }

  static ReadResult<R> read(const TomlValue& v, ValueSource source) {
    if (const TomlTable* table = v.as_table()) return read_map(*table, v, source);
    if (const TomlArray* array = v.as_array()) return read_sequence(*array, v, source);
    // The text source shows a date-time as a table whose one key no record knows.
    if (source == ValueSource::Text && v.kind() == TomlValue::Kind::DateTime)
      return read_map(TomlTable{}, v, source);
    return Err{invalid_type(v, source, expected())};
  }

  static WriteResult write(const R& record) {
    TomlTable out;
    std::optional<std::string> failure;
    for_each_field([&](const auto& field, size_t) {
      if (failure) return;
      auto written = write_field(field, record);
      if (!written) {
        failure = std::move(written).error();
      } else if (*written) {
        out.emplace(std::string(field.key), std::move(**written));
      }
    });
    if (failure) return Err{std::move(*failure)};
    return TomlValue(std::move(out));
  }

 private:
  template <class Fn>
  static void for_each_field(Fn&& fn) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      (fn(std::get<I>(kFields), I), ...);
    }
    (std::make_index_sequence<kCount>{});
  }

  template <class Fn>
  static void with_field(size_t index, Fn&& fn) {
    for_each_field([&](const auto& field, size_t i) {
      if (i == index) fn(field);
    });
  }

  static size_t identify(std::string_view key) {
    size_t found = kCount;
    for_each_field([&](const auto& field, size_t i) {
      if (found == kCount && field.key == key) found = i;
    });
    return found;
  }

  template <class F>
  static std::optional<ReadError> read_field(const F& field, const TomlValue& v, R& out,
                                             ValueSource source) {
    auto value = F::Codec::read(v, source);
    if (!value) return located(std::move(value).error(), v);
    out.*(field.member) = std::move(*value);
    return std::nullopt;
  }

  // Absent: nothing to write. Present: the value to put under the key.
  template <class F>
  static Result<std::optional<TomlValue>, std::string> write_field(const F& field,
                                                                   const R& record) {
    const auto& member = record.*(field.member);
    const typename F::Codec::Type* value = nullptr;
    if constexpr (std::is_same_v<typename F::Member, typename F::Codec::Type>) {
      if (field.omit == Omit::WhenDefault && member == typename F::Member{})
        return std::optional<TomlValue>{};
      value = &member;
    } else {
      if (!member) return std::optional<TomlValue>{};
      value = &*member;
    }
    auto written = F::Codec::write(*value);
    if (!written) return Err{std::move(written).error()};
    return std::optional<TomlValue>(std::move(*written));
  }

  static ReadResult<R> read_map(const TomlTable& table, const TomlValue& where,
                                ValueSource source) {
    R out{};
    std::array<bool, kCount> seen{};
    for (const auto& entry : entries_in_order(table, source)) {
      const std::string* key = entry.first;
      const TomlValue* value = entry.second;
      size_t index = identify(*key);
      if (index == kCount) continue;  // other keys are skipped with their whole value
      if (seen[index]) return Err{located(duplicate_field(*key), *value)};
      std::optional<ReadError> error;
      with_field(index, [&](const auto& field) { error = read_field(field, *value, out, source); });
      if (error) return Err{under_key(std::move(*error), *key, *value)};
      seen[index] = true;
    }
    std::optional<ReadError> missing;
    for_each_field([&](const auto& field, size_t i) {
      if (!missing && !seen[i] && field.presence == Presence::Required)
        missing = located(missing_field(field.key), where);
    });
    if (missing) return Err{std::move(*missing)};
    return out;
  }

  static ReadResult<R> read_sequence(const TomlArray& array, const TomlValue& where,
                                     ValueSource source) {
    R out{};
    std::optional<ReadError> error;
    for_each_field([&](const auto& field, size_t i) {
      if (error) return;
      if (i < array.size()) {
        error = read_field(field, array[i], out, source);
      } else if (field.presence == Presence::Required) {
        error = located(invalid_length(i, sequence_text()), where);
      }
    });
    if (error) return Err{std::move(*error)};
    if (source == ValueSource::Merged && array.size() > kCount)
      return Err{located(invalid_length(array.size(), "fewer elements in array"), where)};
    return out;
  }
};

// A table of free names, each value read by the entry codec; held in byte order of the names.
template <class C>
struct MapCodec {
  using Type = NameMap<typename C::Type>;
  static constexpr std::string_view kExpected = "a map";

  static ReadResult<Type> read(const TomlValue& v, ValueSource source) {
    if (const TomlTable* table = v.as_table()) return read_entries(*table, source);
    if (source == ValueSource::Text && v.kind() == TomlValue::Kind::DateTime) {
      // The text source shows a date-time as a map of one entry holding its text.
      TomlValue text(v.as_date_time()->text());
      text.set_span(v.span());
      TomlTable one;
      one.emplace(kDateTimeKey, std::move(text));
      return read_entries(one, source);
    }
    return Err{invalid_type(v, source, kExpected)};
  }

  static WriteResult write(const Type& map) {
    TomlTable out;
    for (const auto& [name, value] : map) {
      auto written = C::write(value);
      if (!written) return Err{std::move(written).error()};
      out.emplace(name, std::move(*written));
    }
    return TomlValue(std::move(out));
  }

 private:
  // No manifest table has a key of this text.
  static constexpr std::string_view kDateTimeKey = "$__qel_datetime";

  static ReadResult<Type> read_entries(const TomlTable& table, ValueSource source) {
    Type out;
    for (const auto& [name, value] : entries_in_order(table, source)) {
      auto entry = C::read(*value, source);
      if (!entry) return Err{under_key(located(std::move(entry).error(), *value), *name, *value)};
      out.emplace(*name, std::move(*entry));
    }
    return out;
  }
};

}  // namespace qel::runtime::manifest
