#pragma once
// Where this machine's raw machine id and name come from.
//
// The raw id is the systemd/D-Bus machine id: stable for the installation and independent of
// the node key. Callers hash it before it leaves the machine.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qel::platform {

struct ProcessSettings;

// /etc/machine-id, then /var/lib/dbus/machine-id.
std::span<const std::filesystem::path> default_machine_id_files();

// The first of `candidates` that holds a usable id, trimmed of white space. A missing,
// unreadable, blank or "uninitialized" file is skipped. None when no candidate qualifies.
std::optional<std::string> read_machine_guid(std::span<const std::filesystem::path> candidates);

// read_machine_guid over default_machine_id_files().
std::optional<std::string> read_machine_guid();

// The machine's name: the COMPUTERNAME variable when it holds a UTF-8 name, else gethostname();
// trimmed, none when both are blank or unavailable.
std::optional<std::string> computer_name();
// The same with the COMPUTERNAME of `settings`.
std::optional<std::string> computer_name(const ProcessSettings& settings);

// The rule of computer_name() on given inputs: `variable` is COMPUTERNAME's value (none when
// unset), `host_name` what gethostname() gave (none when it failed).
std::optional<std::string> computer_name_from(std::optional<std::string_view> variable,
                                              std::optional<std::string_view> host_name);

}  // namespace qel::platform
