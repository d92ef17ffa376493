#pragma once
// The node's persisted secret key: identity/node.key, 64 hex digits of the 32 secret bytes.
// Created once, 0600 inside an owner-only directory, and never rewritten.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/crypto.hpp"
#include "qel/base/result.hpp"

namespace qel::store {

struct NodeSecretError {
  enum class Kind { Io, Malformed };
  Kind kind;
  std::string io_message;  // the I/O error's text for Io
};

// The key in the file at `path`, or none for any failure; never creates the file.
std::optional<Ed25519Secret> load_node_secret_at(const std::filesystem::path& path);

// This node's id: the public key of the key file at `path` as 64 lower-case hex digits; none
// when the file is missing or does not load.
std::optional<std::string> load_node_id(const std::filesystem::path& path);

// The key stored at `path`, creating the file (and its directories) with a fresh key when it
// does not exist. When several processes race to create it, all of them end with the key that
// stays stored. An unreadable or malformed file is reported and left untouched.
Result<Ed25519Secret, NodeSecretError> load_or_create_node_secret_at(
    const std::filesystem::path& path);

// Exactly 64 ASCII hex digits (either case) to 32 bytes; the caller trims first.
std::optional<Ed25519Seed> parse_node_secret_hex(std::string_view text);

// 64 lower-case hex digits.
std::string node_secret_hex(const Ed25519Seed& secret);

}  // namespace qel::store
