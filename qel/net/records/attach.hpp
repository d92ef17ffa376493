/*
 * Defines the seven kinds of attach message as plain structs, gathers them in the AttachRecord
 * variant, and describes each to the JSON layer. A TaggedSchema names the kinds, a Schema per
 * struct lists its fields, and a hand-written Codec handles the intent. The structs hold no logic
 * beyond memberwise equality, so a new kind needs a struct, a place in the variant, a tag at the
 * same position and a Schema.
 */
#pragma once
// Watching or driving a live session on another daemon: the request that opens the stream,
// the output, input and sizes that follow, and the exit or displacement that ends it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "qel/base/json.hpp"

namespace qel::net {

// The values 0, 1 and 2 index the name table in attach.cpp, so a change of order here must be made
// there too.
enum class AttachIntent : uint8_t { Viewer, Control, Take };

// What a request asks for when it does not say.
constexpr AttachIntent default_attach_intent() {
  return AttachIntent::Control;
}

// A default-built request asks for Control, through the same function that states the default for
// the wire.
struct AttachRequest {
  uint64_t session_id = 0;
  uint64_t from_seq = 0;
  AttachIntent intent = default_attach_intent();
  bool operator==(const AttachRequest&) const = default;
};

// The data stays as base64 text and nothing here decodes it, so equality compares the encoded
// strings.
struct AttachOutput {
  uint64_t seq = 0;
  std::string data_b64;
  bool operator==(const AttachOutput&) const = default;
};

struct AttachInput {
  std::string data_b64;
  uint64_t op_id = 0;
  bool operator==(const AttachInput&) const = default;
};

// Has the same shape as AttachSize but is a type of its own, which lets the variant hold both and
// tell them apart by type.
struct AttachResize {
  uint16_t rows = 0;
  uint16_t cols = 0;
  bool operator==(const AttachResize&) const = default;
};

struct AttachSize {
  uint16_t rows = 0;
  uint16_t cols = 0;
  bool operator==(const AttachSize&) const = default;
};

// No code is different from code 0: an empty optional equals only another empty one.
struct AttachExit {
  std::optional<int32_t> code;
  bool operator==(const AttachExit&) const = default;
};

struct AttachDisplaced {
  std::string by;
  bool operator==(const AttachDisplaced&) const = default;
};

struct AttachRecord {
  using Request = AttachRequest;
  using Output = AttachOutput;
  using Input = AttachInput;
  using Resize = AttachResize;
  using Size = AttachSize;
  using Exit = AttachExit;
  using Displaced = AttachDisplaced;

  // A default-built record holds a Request, the first alternative.
  std::variant<Request, Output, Input, Resize, Size, Exit, Displaced> value;
  bool operator==(const AttachRecord&) const = default;
};

}  // namespace qel::net

namespace qel::json {

template <>
struct TaggedSchema<qel::net::AttachRecord> {
  static constexpr std::string_view name = "AttachRecord";
  static constexpr std::string_view tag_key = "kind";
  // Listed in the order of the variant's alternatives: "resize" is index 3 here and Resize is
  // index 3 there.
  static constexpr std::array<std::string_view, 7> tags{"request", "output", "input",    "resize",
                                                        "size",    "exit",   "displaced"};
};

// Written as its name; read from the name or from a one-member map {"name": null or {}}.
template <>
struct Codec<qel::net::AttachIntent, void> {
  static std::string expected() { return "variant identifier"; }
  static ReadStatus read(const Value& v, qel::net::AttachIntent& out, const ReadOptions&);
  // The view points into a constant table, so it stays valid for the whole run.
  static std::string_view name_of(qel::net::AttachIntent intent);
  template <class W>
  static void write(W& w, qel::net::AttachIntent intent) {
    w.string(name_of(intent));
  }
};

template <>
struct Schema<qel::net::AttachRecord::Request> {
  using R = qel::net::AttachRecord::Request;
  static constexpr std::string_view name = "variant AttachRecord::Request";
  // Only the intent may be left out, and it then means Control.
  static constexpr auto fields = std::tuple{
      required<&R::session_id>("session_id"),
      required<&R::from_seq>("from_seq"),
      defaulted<&R::intent>("intent"),
  };
};

template <>
struct Schema<qel::net::AttachRecord::Output> {
  using R = qel::net::AttachRecord::Output;
  static constexpr std::string_view name = "variant AttachRecord::Output";
  static constexpr auto fields = std::tuple{
      required<&R::seq>("seq"),
      required<&R::data_b64>("data_b64"),
  };
};

template <>
struct Schema<qel::net::AttachRecord::Input> {
  using R = qel::net::AttachRecord::Input;
  static constexpr std::string_view name = "variant AttachRecord::Input";
  // Field order matters, because a record can also be read as the list of its fields. Here the
  // data comes first, while in Output it comes second.
  static constexpr auto fields = std::tuple{
      required<&R::data_b64>("data_b64"),
      required<&R::op_id>("op_id"),
  };
};

template <>
struct Schema<qel::net::AttachRecord::Resize> {
  using R = qel::net::AttachRecord::Resize;
  static constexpr std::string_view name = "variant AttachRecord::Resize";
  // Rows come before columns, as in 24, 80. Both are uint16_t, so swapping these lines would
  // compile and quietly exchange the two in the list form.
  static constexpr auto fields = std::tuple{
      required<&R::rows>("rows"),
      required<&R::cols>("cols"),
  };
};

template <>
struct Schema<qel::net::AttachRecord::Size> {
  using R = qel::net::AttachRecord::Size;
  static constexpr std::string_view name = "variant AttachRecord::Size";
  // Kept in the same order as Resize, rows first.
  static constexpr auto fields = std::tuple{
      required<&R::rows>("rows"),
      required<&R::cols>("cols"),
  };
};

template <>
struct Schema<qel::net::AttachRecord::Exit> {
  using R = qel::net::AttachRecord::Exit;
  static constexpr std::string_view name = "variant AttachRecord::Exit";
  // Always written (null for no code); the short form must give it, the object form need not.
  static constexpr auto fields = std::tuple{
      positional(optional<&R::code>("code")),
  };
};

template <>
struct Schema<qel::net::AttachRecord::Displaced> {
  using R = qel::net::AttachRecord::Displaced;
  static constexpr std::string_view name = "variant AttachRecord::Displaced";
  static constexpr auto fields = std::tuple{
      required<&R::by>("by"),
  };
};

}  // namespace qel::json
