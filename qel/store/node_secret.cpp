#include "qel/store/node_secret.hpp"

#include "qel/base/hex.hpp"
#include "qel/base/read_file.hpp"
#include "qel/base/text_trim.hpp"
#include "qel/base/utf8.hpp"
#include "qel/platform/private_dirs.hpp"
#include "qel/store/atomic_write.hpp"

namespace qel::store {
namespace {

// 64 hex digits; the rest is room for the blanks and line ends an editor might add. A file far
// larger is no key, and is refused from its size instead of being read.
constexpr FileReadBound kNodeKeyBound{4096, FileLinks::Follow};

IoResult<std::string> read_key_file(const std::filesystem::path& path) {
  return read_regular_file(path, kNodeKeyBound);
}

NodeSecretError io_error(const IoError& e) {
  return {NodeSecretError::Kind::Io, e.message};
}

// What a stored key file yields: its key, Malformed, or Io for unreadable text.
Result<Ed25519Secret, NodeSecretError> key_from_content(const IoResult<std::string>& content) {
  if (!content.ok()) return Err{io_error(content.error())};
  if (!qel::is_valid_utf8(*content)) {
    return Err{NodeSecretError{NodeSecretError::Kind::Io, "node key is not valid UTF-8"}};
  }
  auto seed = parse_node_secret_hex(trim_unicode_whitespace(*content));
  if (!seed) return Err{NodeSecretError{NodeSecretError::Kind::Malformed, {}}};
  return Ed25519Secret(*seed);
}

bool is_absent(const CurrentContent& current) {
  return !current.ok() && current.error().kind == IoKind::NotFound;
}

}  // namespace

std::optional<Ed25519Seed> parse_node_secret_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  return from_hex_exact<32>(text);
}

std::string node_secret_hex(const Ed25519Seed& secret) {
  return to_hex(secret);
}

std::optional<Ed25519Secret> load_node_secret_at(const std::filesystem::path& path) {
  return key_from_content(read_key_file(path)).to_optional();
}

std::optional<std::string> load_node_id(const std::filesystem::path& path) {
  auto key = load_node_secret_at(path);
  if (!key) return std::nullopt;
  return to_hex(key->public_key());
}

Result<Ed25519Secret, NodeSecretError> load_or_create_node_secret_at(
    const std::filesystem::path& path) {
  auto content = read_key_file(path);
  if (!is_absent(content)) return key_from_content(content);

  const Ed25519Secret fresh = Ed25519Secret::generate();
  if (auto made = platform::create_private_dirs(path.parent_path()); !made.ok()) {
    return Err{io_error(made.error())};
  }
  // Written only if still absent, decided under the writers' lock: a racing creator's key is
  // never replaced, and the loser adopts it below.
  auto wrote = write_atomic_if(path, node_secret_hex(fresh.seed()), 0600, kNodeKeyBound, is_absent);
  if (!wrote.ok()) return Err{io_error(wrote.error())};
  if (*wrote) return fresh;
  return key_from_content(read_key_file(path));
}

}  // namespace qel::store
