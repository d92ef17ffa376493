#pragma once
// Key names a translator may ask for, and the bytes a terminal program receives for them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::daemon {

// Named keys (case-insensitive, surrounding white space ignored), "ctrl+X" / "c-X" control
// chords, and any single character as itself. None for anything else.
std::optional<std::string> key_bytes(std::string_view name);

// The control byte of the text after a "ctrl+" prefix: "space" and "@" give 00, a letter its
// code AND 1F, and [ \ ] ^ _ ? their usual bytes.
std::optional<uint8_t> ctrl_byte(std::string_view text);

}  // namespace qel::daemon
