/*
 * Converts TOML values to C++ types, and unsigned integers back, with errors that tell where in
 * the document they arose. A reader tests the kind of the value, converts it, and returns a
 * ReadError on a mismatch. As an error passes outward, callers can fill in a missing span and add
 * the enclosing keys to its path. The ValueSource says whether the tree came from text or from a
 * merge, which affects the accepted kinds, the wording of errors and the order of table entries.
 */
#include "qel/runtime/manifest/value_codecs.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace qel::runtime::manifest {

namespace {

ReadError plain(std::string message, const TomlValue& where) {
  ReadError e;
  e.message = std::move(message);
  e.span = where.span();
  return e;
}

std::string_view kind_name(const TomlValue& v) {
  switch (v.kind()) {
    case TomlValue::Kind::String:
      return "string";
    case TomlValue::Kind::Integer:
      return "integer";
    case TomlValue::Kind::Float:
      return "float";
    case TomlValue::Kind::Boolean:
      return "boolean";
    case TomlValue::Kind::DateTime:
      return "datetime";
    case TomlValue::Kind::Array:
      return "array";
    case TomlValue::Kind::Table:
      return "table";
  }
  // Reached only if the kind matched none of the cases; it gives the function a result on every
  // path.
  return "table";
}

ReadResult<uint64_t> read_unsigned(const TomlValue& v, ValueSource source, uint64_t max,
                                   std::string_view type_name) {
  const int64_t* i = v.as_integer();
  if (!i) return Err{invalid_type(v, source, type_name)};
  // A wrong kind was reported above as a type error; an integer out of range is a value error that
  // names the number. For u32, 4294967295 passes, while -1 and 4294967296 are refused.
  if (*i < 0 || static_cast<uint64_t>(*i) > max)
    return Err{located(invalid_value_integer(*i, type_name), v)};
  return static_cast<uint64_t>(*i);
}

}  // namespace

ReadError located(ReadError e, const TomlValue& where) {
  // A span already set comes from deeper in the tree and is more exact, so it is kept.
  if (!e.span.known()) e.span = where.span();
  return e;
}

ReadError under_key(ReadError e, std::string_view key, const TomlValue& value) {
  // Errors travel from the inside out, so each key goes to the front: a failure under `b` inside
  // `a` has the path [b], then [a, b].
  e.key_path.insert(e.key_path.begin(), std::string(key));
  // The value's own span is preferred to the key's. If neither is known, the error stays without a
  // place and an outer caller may still supply one.
  if (!e.span.known()) e.span = value.span().known() ? value.span() : value.key_span();
  return e;
}

// The pointers lead into `table`, so the result may be used only while that table lives and its
// entries stay in place.
std::vector<std::pair<const std::string*, const TomlValue*>> entries_in_order(
    const TomlTable& table, ValueSource source) {
  std::vector<std::pair<const std::string*, const TomlValue*>> out;
  out.reserve(table.size());
  for (const auto& [key, value] : table) out.emplace_back(&key, &value);
  if (source == ValueSource::Text) {
    // The library hands tables over in key order; the document order is where each key stood.
    auto position = [](const TomlValue* v) {
      const SourceSpan& s = v->key_span();
      // Entries without a key span sort to the end, and the stable sort leaves them in key order
      // among themselves.
      if (!s.known()) return std::pair<uint32_t, uint32_t>{UINT32_MAX, UINT32_MAX};
      return std::pair<uint32_t, uint32_t>{s.line, s.column};
    };
    std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
      return position(a.second) < position(b.second);
    });
  }
  return out;
}

ReadResult<std::string> TextCodec::read(const TomlValue& v, ValueSource source) {
  if (const std::string* s = v.as_string()) return *s;
  // A merged value shows a date-time as its text.
  if (source == ValueSource::Merged)
    if (const TomlDateTime* dt = v.as_date_time()) return dt->text();
  return Err{invalid_type(v, source, kExpected)};
}

ReadResult<bool> BoolCodec::read(const TomlValue& v, ValueSource source) {
  if (const bool* b = v.as_boolean()) return *b;
  return Err{invalid_type(v, source, kExpected)};
}

ReadResult<uint64_t> U64Codec::read(const TomlValue& v, ValueSource source) {
  // The limit is the largest int64_t, which no stored integer exceeds, so here only negative
  // numbers fail the range test.
  return read_unsigned(v, source, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()),
                       kExpected);
}

WriteResult U64Codec::write(const uint64_t& value) {
  // TOML integers are signed, so 2^63 and above cannot be written; without this test the cast
  // below would make them negative.
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return Err{std::string("u64 value was too large")};
  return TomlValue(static_cast<int64_t>(value));
}

ReadResult<uint32_t> U32Codec::read(const TomlValue& v, ValueSource source) {
  auto n = read_unsigned(v, source, std::numeric_limits<uint32_t>::max(), kExpected);
  if (!n) return Err{std::move(n).error()};
  // The range test has already held the number to 32 bits, so the narrowing loses nothing.
  return static_cast<uint32_t>(*n);
}

ReadResult<TomlTable> TomlTableCodec::read(const TomlValue& v, ValueSource source) {
  if (const TomlTable* t = v.as_table()) return *t;
  // A date-time is no table in either source: it is refused, not filed under a hidden key.
  if (v.kind() == TomlValue::Kind::DateTime)
    return Err{invalid_type(v, ValueSource::Merged, kExpected)};
  return Err{invalid_type(v, source, kExpected)};
}

// Returns the position of the name in `spellings`, which EnumCodec casts straight to the
// enumerator. The spellings must therefore stand in the order of the enumerators' values, counted
// from 0. Names are compared exactly, including case.
ReadResult<size_t> read_enum_index(const TomlValue& v, ValueSource source,
                                   const std::vector<std::string_view>& spellings) {
  auto match = [&](std::string_view written) -> ReadResult<size_t> {
    for (size_t i = 0; i < spellings.size(); ++i)
      if (spellings[i] == written) return i;
    return Err{located(unknown_variant(written, spellings), v)};
  };
  if (const std::string* s = v.as_string()) return match(*s);
  const TomlTable* table = v.as_table();
  if (!table) {
    if (source == ValueSource::Merged)
      return Err{plain("invalid type: unit variant, expected string only", v)};
    return Err{plain("wanted string or table", v)};
  }
  if (table->empty()) return Err{plain("wanted exactly 1 element, found 0 elements", v)};
  if (table->size() > 1) return Err{plain("wanted exactly 1 element, more than 1 element", v)};
  // The table has exactly one entry here. Its name is matched before its content is looked at, so
  // an unknown name is reported first. With "a" at index 0, both { a = {} } and { a = [] } give 0,
  // while { a = 1 } fails with "expected table, found integer".
  const auto& [name, inner] = *table->begin();
  auto index = match(name);
  if (!index) return index;
  if (const TomlTable* t = inner.as_table()) {
    if (!t->empty()) return Err{plain("expected empty table", inner)};
  } else if (const TomlArray* a = inner.as_array()) {
    if (!a->empty()) return Err{plain("expected empty array", inner)};
  } else {
    return Err{plain("expected table, found " + std::string(kind_name(inner)), inner)};
  }
  return index;
}

}  // namespace qel::runtime::manifest
