#pragma once
// Why a signed release or update set was refused. Each variant has one display text; callers
// print that text and store it in outcome texts ("rejected:" followed by it).

#include <cstdint>
#include <string>
#include <variant>

namespace qel::daemon {

struct ReleaseError {
  // The cause: a JSON reader error, a hex error, or a length text.
  struct Malformed {
    std::string detail;
  };
  struct UnknownKey {
    std::string key_id;
  };
  struct RevokedKey {
    std::string key_id;
  };
  struct BadSignature {};
  struct ChannelMismatch {
    std::string pinned;
    std::string candidate;
  };
  struct Expired {
    uint64_t now_ms = 0;
    uint64_t expires_at_ms = 0;
  };
  struct Rollback {
    uint64_t current_version = 0;
    uint64_t candidate_version = 0;
  };
  struct DigestMismatch {
    std::string signed_digest;  // as written in the metadata, case kept
    std::string actual;         // lower-case
  };
  struct NoArtifact {
    std::string platform;
  };

  std::variant<Malformed, UnknownKey, RevokedKey, BadSignature, ChannelMismatch, Expired, Rollback,
               DigestMismatch, NoArtifact>
      value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  std::string to_string() const;
};

}  // namespace qel::daemon
