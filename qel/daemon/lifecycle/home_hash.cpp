/*
 * Turns the text of a home path into a 16-digit hexadecimal SipHash. The path is first rewritten
 * as a byte stream: the kind and parts of a Windows-style prefix if it has one, then the path's
 * components without their separators, then the total length of those components. Prefixes are
 * recognised from the text alone, on any platform. The stream's layout decides the hash, so a
 * change of order, width or numbering gives the same home a different one.
 */
#include "qel/daemon/lifecycle/home_hash.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "qel/base/siphash.hpp"

namespace qel::daemon {
namespace {

// The values are written into the hashed stream, so renumbering them changes the hashes of
// prefixed paths.
enum class PrefixKind : uint64_t {
  Verbatim = 0,
  VerbatimUnc = 1,
  VerbatimDisk = 2,
  Device = 3,
  Unc = 4,
  Disk = 5,
};

bool is_any_separator(char c) {
  return c == '\\' || c == '/';
}

char upper_ascii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

class Stream {
 public:
  // Least significant byte first on every host: 5 becomes the byte 05 and seven zero bytes.
  void u64(uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>(value >> (8 * i)));
  }
  void byte(char c) { bytes_.push_back(c); }
  void raw(std::string_view text) { bytes_.append(text); }
  // The length in front marks where a part ends, so server "ab" with share "c" differs from "a"
  // with "bc".
  void part(std::string_view text) {
    u64(text.size());
    raw(text);
  }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// The text up to (not including) the next separator at or after `from`.
std::string_view run_from(std::string_view text, size_t from, bool verbatim) {
  // In a verbatim path only the backslash separates, and a slash is an ordinary character. `from`
  // may equal the size, which gives an empty run, but must not exceed it, since substr would
  // throw.
  size_t end = from;
  while (end < text.size() && !(verbatim ? text[end] == '\\' : is_any_separator(text[end]))) ++end;
  return text.substr(from, end - from);
}

struct Prefix {
  PrefixKind kind;
  size_t length;  // bytes of the path the prefix takes
};

// Writes the prefix's kind and parts; none when the path has no prefix.
std::optional<Prefix> write_prefix(std::string_view path, Stream& out) {
  // Tested before the general case of two leading separators, which would also match. The
  // backslashes must be exact: `//?/C:` falls through and becomes Unc with server "?" and share
  // "C:".
  if (path.substr(0, 4) == "\\\\?\\") {
    std::string_view rest = path.substr(4);
    if (rest.substr(0, 4) == "UNC\\") {
      // For `\\?\UNC\srv\data\x` the server is read at 8 and ends at 11, the share is read at 12,
      // and 16 bytes are consumed, leaving `\x`.
      std::string_view server = run_from(path, 8, true);
      size_t consumed = 8 + server.size();
      std::string_view share;
      if (consumed < path.size()) {
        share = run_from(path, consumed + 1, true);
        consumed += 1 + share.size();
      }
      out.u64(static_cast<uint64_t>(PrefixKind::VerbatimUnc));
      out.part(server);
      out.part(share);
      return Prefix{PrefixKind::VerbatimUnc, consumed};
    }
    // The drive must end the path or be followed by a backslash; `\\?\C:x` is a plain Verbatim
    // prefix named `C:x`.
    if (rest.size() >= 2 && rest[1] == ':' && (rest.size() == 2 || rest[2] == '\\')) {
      out.u64(static_cast<uint64_t>(PrefixKind::VerbatimDisk));
      out.byte(upper_ascii(rest[0]));
      return Prefix{PrefixKind::VerbatimDisk, 6};
    }
    std::string_view name = run_from(path, 4, true);
    out.u64(static_cast<uint64_t>(PrefixKind::Verbatim));
    out.part(name);
    return Prefix{PrefixKind::Verbatim, 4 + name.size()};
  }
  if (path.size() >= 2 && is_any_separator(path[0]) && is_any_separator(path[1])) {
    if (path.size() >= 4 && path[2] == '.' && is_any_separator(path[3])) {
      std::string_view name = run_from(path, 4, false);
      out.u64(static_cast<uint64_t>(PrefixKind::Device));
      out.part(name);
      return Prefix{PrefixKind::Device, 4 + name.size()};
    }
    std::string_view server = run_from(path, 2, false);
    size_t consumed = 2 + server.size();
    std::string_view share;
    // `\\srv` has no share, yet an empty one is still written below, so the stream keeps its
    // shape.
    if (consumed < path.size()) {
      share = run_from(path, consumed + 1, false);
      consumed += 1 + share.size();
    }
    out.u64(static_cast<uint64_t>(PrefixKind::Unc));
    out.part(server);
    out.part(share);
    return Prefix{PrefixKind::Unc, consumed};
  }
  if (path.size() >= 2 && path[1] == ':') {
    out.u64(static_cast<uint64_t>(PrefixKind::Disk));
    // Upper-cased so that `c:` and `C:` hash alike.
    out.byte(upper_ascii(path[0]));
    return Prefix{PrefixKind::Disk, 2};
  }
  return std::nullopt;
}

bool is_verbatim(PrefixKind kind) {
  return kind == PrefixKind::Verbatim || kind == PrefixKind::VerbatimUnc ||
         kind == PrefixKind::VerbatimDisk;
}

}  // namespace

std::string home_hash_stream(std::string_view path_text) {
  Stream out;
  const std::optional<Prefix> prefix = write_prefix(path_text, out);
  const bool verbatim = prefix && is_verbatim(prefix->kind);
  const size_t start = prefix ? prefix->length : 0;

  uint64_t total = 0;
  size_t pos = start;
  // `/home/u` gives the runs "", "home" and "u", so "homeu" and then the total 5 are written.
  // Doubled or trailing separators give empty runs, which add nothing: `/home//u/` has the same
  // stream.
  while (pos <= path_text.size()) {
    const bool after_separator = pos > start;
    std::string_view run = run_from(path_text, pos, verbatim);
    // `/a/./b` therefore hashes like `/a/b`. A "." at the very start is kept, as are ".." and the
    // dots of a verbatim path.
    const bool skipped_dot = !verbatim && after_separator && run == ".";
    if (!skipped_dot) {
      out.raw(run);
      total += run.size();
    }
    pos += run.size() + 1;  // past the separator that ends the run
  }
  out.u64(total);
  return out.take();
}

std::string home_socket_hash(const std::filesystem::path& home) {
  SipHasher hasher = siphash13();
  // The text is hashed as given, without resolving links, so two spellings of one directory can
  // differ.
  hasher.write(home_hash_stream(home.native()));
  // Sixteen digits for 64 bits, zero-padded, and the terminating null.
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hasher.finish()));
  return digits;
}

}  // namespace qel::daemon
