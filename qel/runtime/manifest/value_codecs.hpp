#pragma once
// How each value type of a manifest key is read from a TOML value and written back. A codec is
// a type with `Type`, `kExpected` (its description in invalid-type errors), `read` and `write`.
// Records, lists and maps of records are codecs too (record_codec.hpp), so nesting is uniform.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/result.hpp"
#include "qel/runtime/manifest/enums.hpp"
#include "qel/runtime/manifest/read_error.hpp"
#include "qel/runtime/manifest/toml_value.hpp"

namespace qel::runtime::manifest {

template <class T>
using ReadResult = Result<T, ReadError>;
// A writer's failure is its message text.
using WriteResult = Result<TomlValue, std::string>;

// Gives the error the span of `where` unless it already has one.
ReadError located(ReadError e, const TomlValue& where);

// The entries of a table in the order the source walks them: document order for text, key
// order for a merged value.
std::vector<std::pair<const std::string*, const TomlValue*>> entries_in_order(
    const TomlTable& table, ValueSource source);

// The error passes outward through the value of `key`: the key joins the front of the path,
// and an error without a place takes the key's.
ReadError under_key(ReadError e, std::string_view key, const TomlValue& value);

struct TextCodec {
  using Type = std::string;
  static constexpr std::string_view kExpected = "a string";
  static ReadResult<Type> read(const TomlValue& v, ValueSource source);
  static WriteResult write(const Type& value) { return TomlValue(value); }
};

struct BoolCodec {
  using Type = bool;
  static constexpr std::string_view kExpected = "a boolean";
  static ReadResult<Type> read(const TomlValue& v, ValueSource source);
  static WriteResult write(const Type& value) { return TomlValue(value); }
};

// An unsigned integer key; TOML integers are signed 64-bit, so u64 reaches 2^63-1 at most.
struct U64Codec {
  using Type = uint64_t;
  static constexpr std::string_view kExpected = "u64";
  static ReadResult<Type> read(const TomlValue& v, ValueSource source);
  static WriteResult write(const Type& value);
};

struct U32Codec {
  using Type = uint32_t;
  static constexpr std::string_view kExpected = "u32";
  static ReadResult<Type> read(const TomlValue& v, ValueSource source);
  static WriteResult write(const Type& value) { return TomlValue(static_cast<int64_t>(value)); }
};

// A table of free entries holding any TOML values (`profiles`, `strings`).
struct TomlTableCodec {
  using Type = TomlTable;
  static constexpr std::string_view kExpected = "a map";
  static ReadResult<Type> read(const TomlValue& v, ValueSource source);
  static WriteResult write(const Type& value) { return TomlValue(value); }
};

// An enumeration: a string naming the value, or a table with the name as its one key and an
// empty table or array under it.
ReadResult<size_t> read_enum_index(const TomlValue& v, ValueSource source,
                                   const std::vector<std::string_view>& spellings);

template <class E>
struct EnumCodec {
  using Type = E;
  static constexpr std::string_view kExpected = EnumTraits<E>::kName;
  static ReadResult<Type> read(const TomlValue& v, ValueSource source) {
    static const std::vector<std::string_view> spellings(EnumTraits<E>::kSpellings.begin(),
                                                         EnumTraits<E>::kSpellings.end());
    auto index = read_enum_index(v, source, spellings);
    if (!index) return Err{std::move(index).error()};
    return static_cast<E>(*index);
  }
  static WriteResult write(const Type& value) { return TomlValue(std::string(spelling(value))); }
};

// A list: an array whose elements the element codec reads, order and repeats kept.
template <class C>
struct ListCodec {
  using Type = std::vector<typename C::Type>;
  static constexpr std::string_view kExpected = "a sequence";
  static ReadResult<Type> read(const TomlValue& v, ValueSource source) {
    const TomlArray* array = v.as_array();
    if (!array) return Err{invalid_type(v, source, kExpected)};
    Type out;
    out.reserve(array->size());
    for (const TomlValue& element : *array) {
      auto item = C::read(element, source);
      if (!item) return Err{located(std::move(item).error(), element)};
      out.push_back(std::move(*item));
    }
    return out;
  }
  static WriteResult write(const Type& values) {
    TomlArray out;
    for (const auto& value : values) {
      auto item = C::write(value);
      if (!item) return Err{std::move(item).error()};
      out.push_back(std::move(*item));
    }
    return TomlValue(std::move(out));
  }
};

using TextListCodec = ListCodec<TextCodec>;

}  // namespace qel::runtime::manifest
