#include "qel/identity/machineid.hpp"

#include "qel/base/crypto.hpp"
#include "qel/base/read_file.hpp"
#include "qel/base/text_trim.hpp"
#include "qel/base/utf8.hpp"
#include "qel/identity/identity.hpp"
#include "qel/platform/machine_id_source.hpp"
#include "qel/platform/private_dirs.hpp"
#include "qel/store/atomic_write.hpp"

namespace qel::identity {
namespace {

// The value this file holds is 64 hex digits; the rest is room for an editor's blanks. A file
// far larger is no value of ours, and is refused from its size instead of being read.
constexpr FileReadBound kMachineIdBound{4096, FileLinks::Follow};

// The trimmed value of a usable file content; none when unreadable, not UTF-8 or blank.
std::optional<std::string> usable_value(const store::CurrentContent& content) {
  if (!content.ok() || !qel::is_valid_utf8(*content)) return std::nullopt;
  const auto trimmed = trim_unicode_whitespace(*content);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string derive_machine_id(std::string_view source) {
  return qel::sha256_hex("qel-machine-id:" + std::string(trim_unicode_whitespace(source)));
}

std::optional<std::string> read_or_create_machine_id_file(const std::filesystem::path& path) {
  if (auto value = usable_value(read_regular_file(path, kMachineIdBound))) return value;

  // A random value: the public key of a key made only for this.
  const std::string fresh =
      identity::public_key_hex(identity::signing_key_public(identity::generate_signing_key()));
  (void)platform::create_private_dirs(path.parent_path());
  // Decided under the writers' lock, so a value another process stored meanwhile is kept.
  auto wrote = store::write_atomic_if(
      path, fresh, 0600, kMachineIdBound,
      [](const store::CurrentContent& current) { return !usable_value(current).has_value(); });
  if (!wrote.ok()) return std::nullopt;
  if (*wrote) return fresh;
  return usable_value(read_regular_file(path, kMachineIdBound));
}

std::optional<std::string> machine_id_from(const std::optional<std::string>& guid,
                                           const std::filesystem::path& path) {
  auto source = guid ? guid : read_or_create_machine_id_file(path);
  if (!source) return std::nullopt;
  return derive_machine_id(*source);
}

std::optional<std::string> machine_guid_id(const std::filesystem::path& path) {
  return machine_id_from(platform::read_machine_guid(), path);
}

}  // namespace qel::identity
