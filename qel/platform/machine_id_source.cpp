/*
 * Finds an id and a name for the machine, each through a chain of sources in which an unusable one
 * counts as absent and the next is tried. The id is the trimmed text of the first candidate file
 * that qualifies. For the name, gathering the inputs is kept apart from choosing between them, so
 * the choice depends on its arguments alone.
 */
#include "qel/platform/machine_id_source.hpp"

#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "qel/base/text_trim.hpp"
#include "qel/base/utf8.hpp"
#include "qel/platform/process_settings.hpp"

namespace qel::platform {
namespace {

// A machine id is 32 hex digits; anything much longer is not one.
constexpr std::streamsize kMaxIdFileBytes = 4096;

std::optional<std::string> read_id_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxIdFileBytes, '\0');
  in.read(text.data(), kMaxIdFileBytes);
  // Reaching the end before the buffer is full sets eofbit and failbit but not badbit, so only
  // bad() means a failed read here. gcount() then cuts off the zero padding: a 33-byte file leaves
  // 33 characters to trim.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  std::string_view id = trim_ascii_whitespace(text);
  // systemd writes "uninitialized" until first boot completes; every such machine would share
  // one id.
  if (id.empty() || id == "uninitialized") return std::nullopt;
  return std::string(id);
}

}  // namespace

std::span<const std::filesystem::path> default_machine_id_files() {
  static const std::array<std::filesystem::path, 2> kFiles{"/etc/machine-id",
                                                           "/var/lib/dbus/machine-id"};
  return kFiles;
}

std::optional<std::string> read_machine_guid(std::span<const std::filesystem::path> candidates) {
  for (const auto& path : candidates) {
    if (auto id = read_id_file(path)) return id;
  }
  return std::nullopt;
}

std::optional<std::string> read_machine_guid() {
  return read_machine_guid(default_machine_id_files());
}

std::optional<std::string> computer_name_from(std::optional<std::string_view> variable,
                                              std::optional<std::string_view> host_name) {
  // A value that is blank or not UTF-8 falls through to the host name instead of ending the
  // search.
  if (variable && is_valid_utf8(*variable)) {
    std::string_view name = trim_ascii_whitespace(*variable);
    if (!name.empty()) return std::string(name);
  }
  if (host_name) {
    std::string_view name = trim_ascii_whitespace(*host_name);
    if (!name.empty()) return std::string(name);
  }
  return std::nullopt;
}

std::optional<std::string> computer_name() {
  return computer_name(read_process_settings());
}

std::optional<std::string> computer_name(const ProcessSettings& settings) {
  std::optional<std::string_view> variable;
  if (settings.computer_name) variable = *settings.computer_name;

  std::optional<std::string_view> host_name;
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  // The size passed is one less than the zeroed buffer's, so the last byte stays NUL and the name
  // ends inside the buffer even if it was truncated.
  if (::gethostname(buffer.data(), buffer.size() - 1) == 0) host_name = buffer.data();
  return computer_name_from(variable, host_name);
}

}  // namespace qel::platform
