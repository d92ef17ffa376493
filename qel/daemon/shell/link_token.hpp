#pragma once
// The link token of a hosted shell: a secret made fresh at every start, parked in the shell's
// directory as "link.token" (mode 0600, in a directory of mode 0700) and handed to the shell on
// its command line. The lines sent to the shell are signed with a key derived from it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qel/base/io_error.hpp"

namespace qel::daemon {

inline constexpr const char* kLinkTokenFile = "link.token";

// 16 bytes from the system's random generator (the first half of a fresh Ed25519 secret), as
// 32 lower-case hex digits.
std::string new_link_token();

// The whole content of <dir>/link.token is the token, without a line end. The directory is
// made private (0700) when it is ours; the file is written atomically with mode 0600.
IoStatus park_link_token(const std::filesystem::path& dir, std::string_view token);

// The token parked in <dir>, trimmed; none when missing, unreadable or empty, and when the name
// is a link, no regular file (a FIFO is not waited on), a second name of another file or larger
// than a token could be.
std::optional<std::string> read_link_token(const std::filesystem::path& dir);

// Compares a presented token with the parked one in time that does not depend on where they
// differ.
bool link_tokens_equal(std::string_view presented, std::string_view parked);

std::array<uint8_t, 32> sha256_digest(std::span<const uint8_t> data);
// HMAC-SHA-256 of the message, as 64 lower-case hex digits.
std::string hmac_sha256_hex(const std::array<uint8_t, 32>& key, std::string_view message);

}  // namespace qel::daemon
