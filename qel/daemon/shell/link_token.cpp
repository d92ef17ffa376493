#include "qel/daemon/shell/link_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qel/base/crypto.hpp"
#include "qel/base/hex.hpp"
#include "qel/base/read_file.hpp"
#include "qel/base/text_trim.hpp"
#include "qel/platform/lone_regular_file.hpp"
#include "qel/platform/owned_fd.hpp"
#include "qel/store/atomic_write.hpp"

namespace qel::daemon {
namespace {

// A token is 32 digits; the rest is room for the blanks an editor might add.
constexpr uint64_t kMaxLinkTokenFileBytes = 1024;

}  // namespace

std::string new_link_token() {
  const Ed25519Seed secret = Ed25519Secret::generate().seed();
  return to_hex(std::span<const uint8_t>(secret.data(), 16));
}

IoStatus park_link_token(const std::filesystem::path& dir, std::string_view token) {
  // Tightened only when it is a real directory of ours; never through a link.
  platform::OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd && ::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    ::fchmod(fd.get(), 0700);
  }
  return store::write_atomic(dir / kLinkTokenFile, token, 0600);
}

std::optional<std::string> read_link_token(const std::filesystem::path& dir) {
  // Only ever parked by us, atomically: a link there is not our token, nor is a second name of
  // another file (whoever made it reads what we park), and a file far larger than a token is
  // none either.
  const std::filesystem::path path = dir / kLinkTokenFile;
  auto file = open_regular_file(path, FileLinks::Refuse);
  if (!file.ok()) return std::nullopt;
  const platform::OwnedFd fd(file->fd);
  if (!platform::stat_lone_regular_file(fd.get(), path.string()).ok()) return std::nullopt;
  auto text = read_opened_file(*file, path, kMaxLinkTokenFileBytes);
  if (!text.ok()) return std::nullopt;
  const std::string_view token = trim_ascii_whitespace(*text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

bool link_tokens_equal(std::string_view presented, std::string_view parked) {
  return constant_time_equal(bytes_of(presented), bytes_of(parked));
}

std::array<uint8_t, 32> sha256_digest(std::span<const uint8_t> data) {
  return sha256(data);
}

std::string hmac_sha256_hex(const std::array<uint8_t, 32>& key, std::string_view message) {
  return to_hex(hmac_sha256(key, bytes_of(message)));
}

}  // namespace qel::daemon
