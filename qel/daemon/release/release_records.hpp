#pragma once
// The signed release records: a single release (one artifact) or an update set (one artifact
// per platform), each carried as the metadata's exact JSON text beside an Ed25519 signature of
// those bytes; and the reasons a record is refused.
//
// Readers ignore keys a record does not declare, refuse a declared key given twice or a
// required key that is absent, read null as no value for an optional key, and accept a record
// written as an array of its fields in order. Inside the `artifacts` map a repeated platform
// keeps its later value, so every reader of one signed text takes the same artifact.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "qel/base/json.hpp"

namespace qel::daemon {

// Why a signed release or update set was refused. Each variant has one display text; callers
// print that text and store it in outcome texts ("rejected:" followed by it).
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

// The platform this build runs on; it selects an update set's artifact. A Linux daemon never
// picks or stages another platform's artifact.
std::string_view current_platform();

struct SignedRelease {
  std::string metadata_json;  // signed byte for byte; never re-serialised
  std::string signature_hex;  // 128 hex digits, either case
  bool operator==(const SignedRelease&) const = default;
};

// Same form; its metadata_json holds an UpdateSetMetadata.
struct SignedUpdateSet {
  std::string metadata_json;
  std::string signature_hex;
  bool operator==(const SignedUpdateSet&) const = default;
};

// (brain_ipc_version, broker_resource_abi)
using AbiPair = std::pair<uint32_t, uint32_t>;

struct ReleaseMetadata {
  uint64_t version = 0;
  std::string channel;
  uint64_t expires_at_ms = 0;
  std::string key_id;
  std::string artifact_sha256;
  uint32_t brain_ipc_version = 0;
  uint32_t broker_resource_abi = 0;
  std::optional<std::string> product_version;  // absent and null read as ""

  AbiPair abi() const { return {brain_ipc_version, broker_resource_abi}; }
  bool operator==(const ReleaseMetadata&) const = default;
};

struct UpdateArtifactMetadata {
  std::string artifact_sha256;
  uint32_t brain_ipc_version = 0;
  uint32_t broker_resource_abi = 0;
  std::optional<std::string> asset_name;

  AbiPair abi() const { return {brain_ipc_version, broker_resource_abi}; }
  bool operator==(const UpdateArtifactMetadata&) const = default;
};

// Parsed and kept; nothing reads it further.
struct UpdateSetProvenance {
  std::optional<std::string> git_commit;
  std::optional<bool> git_dirty;
  std::optional<std::string> build_host;
  std::optional<uint64_t> build_timestamp_ms;
  bool operator==(const UpdateSetProvenance&) const = default;
};

struct UpdateSetMetadata {
  uint64_t version = 0;
  std::string channel;
  uint64_t expires_at_ms = 0;
  std::string key_id;
  std::map<std::string, UpdateArtifactMetadata> artifacts;  // by platform name
  std::optional<UpdateSetProvenance> provenance;
  std::optional<std::string> product_version;

  // That platform's artifact (looked up exactly), or NoArtifact naming the platform.
  Result<const UpdateArtifactMetadata*, ReleaseError> artifact_for(std::string_view platform) const;
  bool operator==(const UpdateSetMetadata&) const = default;
};

}  // namespace qel::daemon

namespace qel::json {

template <>
struct Schema<qel::daemon::SignedRelease> {
  using R = qel::daemon::SignedRelease;
  static constexpr std::string_view name = "SignedRelease";
  static constexpr auto fields = std::tuple{
      required<&R::metadata_json>("metadata_json"),
      required<&R::signature_hex>("signature_hex"),
  };
};

template <>
struct Schema<qel::daemon::SignedUpdateSet> {
  using R = qel::daemon::SignedUpdateSet;
  static constexpr std::string_view name = "SignedUpdateSet";
  static constexpr auto fields = std::tuple{
      required<&R::metadata_json>("metadata_json"),
      required<&R::signature_hex>("signature_hex"),
  };
};

template <>
struct Schema<qel::daemon::ReleaseMetadata> {
  using R = qel::daemon::ReleaseMetadata;
  static constexpr std::string_view name = "ReleaseMetadata";
  static constexpr auto fields = std::tuple{
      required<&R::version>("version"),
      required<&R::channel>("channel"),
      required<&R::expires_at_ms>("expires_at_ms"),
      required<&R::key_id>("key_id"),
      required<&R::artifact_sha256>("artifact_sha256"),
      required<&R::brain_ipc_version>("brain_ipc_version"),
      required<&R::broker_resource_abi>("broker_resource_abi"),
      optional<&R::product_version>("product_version", Omit::IfNone),
  };
};

template <>
struct Schema<qel::daemon::UpdateArtifactMetadata> {
  using R = qel::daemon::UpdateArtifactMetadata;
  static constexpr std::string_view name = "UpdateArtifactMetadata";
  static constexpr auto fields = std::tuple{
      required<&R::artifact_sha256>("artifact_sha256"),
      required<&R::brain_ipc_version>("brain_ipc_version"),
      required<&R::broker_resource_abi>("broker_resource_abi"),
      optional<&R::asset_name>("asset_name", Omit::IfNone),
  };
};

template <>
struct Schema<qel::daemon::UpdateSetProvenance> {
  using R = qel::daemon::UpdateSetProvenance;
  static constexpr std::string_view name = "UpdateSetProvenance";
  static constexpr auto fields = std::tuple{
      optional<&R::git_commit>("git_commit", Omit::IfNone),
      optional<&R::git_dirty>("git_dirty", Omit::IfNone),
      optional<&R::build_host>("build_host", Omit::IfNone),
      optional<&R::build_timestamp_ms>("build_timestamp_ms", Omit::IfNone),
  };
};

template <>
struct Schema<qel::daemon::UpdateSetMetadata> {
  using R = qel::daemon::UpdateSetMetadata;
  static constexpr std::string_view name = "UpdateSetMetadata";
  static constexpr auto fields = std::tuple{
      required<&R::version>("version"),
      required<&R::channel>("channel"),
      required<&R::expires_at_ms>("expires_at_ms"),
      required<&R::key_id>("key_id"),
      required<&R::artifacts, LaterValueWins<decltype(R::artifacts)>>("artifacts"),
      optional<&R::provenance>("provenance", Omit::IfNone),
      optional<&R::product_version>("product_version", Omit::IfNone),
  };
};

}  // namespace qel::json
