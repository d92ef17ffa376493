#include "qel/store/bundle_heads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "qel/platform/owned_fd.hpp"

namespace qel::store {
namespace {

constexpr std::string_view kV2Signature = "# v2 git bundle";
constexpr std::string_view kV3Signature = "# v3 git bundle";
constexpr std::size_t kSha1Hex = 40;
constexpr std::size_t kSha256Hex = 64;

// git's own idea of white space in a header: no vertical tab, no form feed.
bool is_git_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

IoError bad_header(const std::filesystem::path& bundle, std::string_view what) {
  return IoError::make(IoKind::InvalidData, "bundle " + bundle.string() + ": " + std::string(what));
}

// Lines of a file read in blocks, each cut at kMaxBundleHeaderLine bytes.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed; none at the end of the file. `cut` tells whether the
  // line was longer than what is returned.
  IoResult<std::optional<std::string>> next(bool& cut) {
    std::string line;
    cut = false;
    bool any = false;
    for (;;) {
      if (at_ == size_) {
        const ssize_t n = ::read(fd_, block_, sizeof block_);
        if (n < 0) {
          if (errno == EINTR) continue;
          return Err{IoError::from_errno(errno, "read bundle")};
        }
        if (n == 0) return any ? std::optional<std::string>(std::move(line)) : std::nullopt;
        at_ = 0;
        size_ = static_cast<std::size_t>(n);
      }
      any = true;
      const std::string_view rest(block_ + at_, size_ - at_);
      const std::size_t nl = rest.find('\n');
      const std::string_view piece = rest.substr(0, nl);
      const std::size_t room = kMaxBundleHeaderLine - line.size();
      if (piece.size() > room) cut = true;
      line.append(piece.substr(0, room));
      if (nl == std::string_view::npos) {
        at_ = size_;
        continue;
      }
      at_ += nl + 1;
      return std::optional<std::string>(std::move(line));
    }
  }

 private:
  int fd_;
  char block_[8192];
  std::size_t at_ = 0, size_ = 0;
};

}  // namespace

IoResult<std::vector<BundleHead>> read_bundle_heads(const std::filesystem::path& bundle) {
  platform::OwnedFd fd(::open(bundle.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return Err{IoError::from_errno(errno, "open " + bundle.string())};
  LineReader lines(fd.get());
  bool cut = false;
  const std::optional<std::string> signature = QEL_TRY(lines.next(cut));
  const bool v3 = signature && !cut && *signature == kV3Signature;
  if (!signature || cut || (*signature != kV2Signature && !v3))
    return Err{bad_header(bundle, "not a v2 or v3 git bundle")};

  std::size_t hex_digits = kSha1Hex;
  std::vector<BundleHead> heads;
  for (;;) {
    std::optional<std::string> read = QEL_TRY(lines.next(cut));
    if (!read || read->empty()) break;  // the blank line before the pack, or no pack at all
    std::string_view line = *read;
    while (!line.empty() && is_git_space(line.back())) line.remove_suffix(1);
    if (v3 && line.starts_with('@')) {
      const std::string_view capability = line.substr(1);
      if (capability == "object-format=sha1") {
        hex_digits = kSha1Hex;
      } else if (capability == "object-format=sha256") {
        hex_digits = kSha256Hex;
      } else if (!capability.starts_with("filter=")) {
        return Err{bad_header(bundle, "unknown capability")};
      }
      continue;
    }
    const bool prerequisite = line.starts_with('-');
    if (prerequisite) line.remove_prefix(1);
    std::string id;
    for (std::size_t i = 0; i < hex_digits && i < line.size(); ++i) {
      const int v = hex_value(line[i]);
      if (v < 0) break;
      id.push_back("0123456789abcdef"[v]);
    }
    if (id.size() != hex_digits) return Err{bad_header(bundle, "unrecognized header line")};
    line.remove_prefix(hex_digits);
    if (!line.empty() && !is_git_space(line.front()))
      return Err{bad_header(bundle, "unrecognized header line")};
    if (prerequisite) continue;
    if (line.empty()) return Err{bad_header(bundle, "unrecognized header line")};
    // A name longer than a line may be is no branch anyone could hold: it is left out.
    if (cut) continue;
    heads.push_back({std::move(id), std::string(line.substr(1))});
  }
  return heads;
}

}  // namespace qel::store
