#pragma once
// The machine id: a SHA-256 of the machine's own id, stable when the node key changes, so
// pairing can tell a re-keyed machine from a new one. Where the system offers no machine id, a
// random value kept in <home>/identity/machine-id stands in.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qel::identity {

// sha256_hex("qel-machine-id:" + trimmed source).
std::string derive_machine_id(std::string_view source);

// The value kept in `path`, creating or replacing it with a fresh random value when it is
// missing, unreadable or blank. Racing callers all end with the value that stays stored.
std::optional<std::string> read_or_create_machine_id_file(const std::filesystem::path& path);

// The machine id from `guid` when given, else from the machine id file at `path`.
std::optional<std::string> machine_id_from(const std::optional<std::string>& guid,
                                           const std::filesystem::path& path);
// From the system's machine id, else from the machine id file at `path` (the home's
// identity/machine-id).
std::optional<std::string> machine_guid_id(const std::filesystem::path& path);

}  // namespace qel::identity
