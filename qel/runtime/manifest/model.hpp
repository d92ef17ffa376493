#pragma once
// The in-memory form of manifest.toml: one plain value type per table, mirroring the file one
// to one. Absent optional keys are std::nullopt; defaulted keys hold their default. The field
// lists that read and write these records are in fields.hpp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/base/result.hpp"
#include "qel/runtime/manifest/enums.hpp"
#include "qel/runtime/manifest/manifest_error.hpp"
#include "qel/runtime/manifest/read_error.hpp"
#include "qel/runtime/manifest/toml_value.hpp"

namespace qel::runtime::manifest {

using Text = std::string;
using OptText = std::optional<std::string>;
using TextList = std::vector<std::string>;

struct Adapter {
  Text name;
  AdapterKind kind = AdapterKind::Harness;
  Text version;
  Text min_qel_core_version;
  TextList hostable_types;
  OptText shortcut_basename;
  TextList host_binaries;
  bool operator==(const Adapter&) const = default;
};

struct Hook {
  Text fires;
  TextList reads;
  bool can_inject = false;
  bool operator==(const Hook&) const = default;
};

struct Hint {
  TextList keywords;
  Text text;
  bool regex = false;
  bool operator==(const Hint&) const = default;
};

struct SessionRole {
  Text command;
  OptText cwd;
  OptText recursion_guard_env;
  bool detach = false;
  TextList env_remove;
  TextList keys;
  bool operator==(const SessionRole&) const = default;
};

struct Session {
  OptText commune_dir;
  OptText signoff_dir;
  std::optional<SessionRole> self;
  std::optional<SessionRole> resume;
  std::optional<SessionRole> psyche_init;
  std::optional<SessionRole> psyche_resume;
  std::optional<SessionRole> echo_commune;
  std::optional<SessionRole> signoff;
  std::optional<SessionRole> notif;
  bool operator==(const Session&) const = default;

  // The roles that are set, in the order self, resume, psyche_init, psyche_resume,
  // echo_commune, signoff, notif; pointers into this Session.
  std::vector<std::pair<std::string_view, const SessionRole*>> roles() const;
};

struct EnvVar {
  EnvDirection direction = EnvDirection::Inject;
  OptText value;
  OptText channel;
  bool operator==(const EnvVar&) const = default;
};

struct History {
  HistoryStrategy strategy = HistoryStrategy::Fetcher;
  OptText fetcher;
  OptText locate_template;
  OptText normalize_command;
  bool operator==(const History&) const = default;
};

struct Digest {
  Text extractor;
  OptText source;
  std::optional<uint64_t> window_turns;
  std::optional<uint64_t> arg_truncation;
  std::optional<bool> sprint_collapse;
  bool operator==(const Digest&) const = default;
};

struct Inject {
  std::vector<InjectMethod> activity;
  std::vector<InjectMethod> idle;
  bool operator==(const Inject&) const = default;
};

struct IdleTranslationBinary {
  Text path;
  bool operator==(const IdleTranslationBinary&) const = default;
};

struct Identity {
  SessionIdSource session_id_source = SessionIdSource::PostSpawn;
  OptText parent_ancestor_name;
  bool operator==(const Identity&) const = default;
};

struct Update {
  UpdateAvenue avenue = UpdateAvenue::Delegated;
  OptText command;
  OptText repo;
  OptText path_regex;
  OptText asset;
  OptText signing_key;
  bool self_verifies = false;
  bool version_check = false;
  OptText uninstall;
  bool operator==(const Update&) const = default;
};

struct ShellCapability {
  TextList args;
  ShellApproval require_approval = ShellApproval::None;
  OptText class_key;
  bool operator==(const ShellCapability&) const = default;
};

struct Sensory {
  TextList types;
  bool operator==(const Sensory&) const = default;
};

struct Drive {
  TextList types;
  bool operator==(const Drive&) const = default;
};

struct Tunnel {
  bool enable = false;
  OptText protocol;
  bool operator==(const Tunnel&) const = default;
};

struct Shell {
  Text spawn;
  bool ephemeral = false;
  std::optional<Broadcast> broadcast;
  std::optional<CommandReceipt> command_receipt;
  OptText pre_close;
  std::optional<uint64_t> close_timeout_ms;
  bool persistent = false;
  OptText wake_command;
  bool can_shutdown = false;
  ShellApproval require_approval = ShellApproval::None;
  std::optional<uint32_t> max_instances_per_owner;
  OverCap over_cap = OverCap::Reject;
  NameMap<ShellCapability> capabilities;
  Sensory sensory;
  Drive drive;
  Tunnel tunnel;
  bool operator==(const Shell&) const = default;
};

struct Manifest {
  Adapter adapter;
  NameMap<Hook> hooks;
  Session session;
  NameMap<EnvVar> env;
  std::optional<History> history;
  std::optional<Digest> digest;
  std::optional<Inject> inject;
  std::optional<IdleTranslationBinary> message_idle_translation_binary;
  std::optional<Identity> identity;
  std::optional<Update> update;
  std::optional<Shell> shell;
  TomlTable profiles;
  TomlTable strings;
  std::vector<Hint> hints;
  bool operator==(const Manifest&) const = default;

  // Reads manifest.toml text, then validates it.
  static Result<Manifest, ManifestError> from_toml(std::string_view text);
  // Reads a TOML value tree built in memory (after a profile merge), without validating.
  static Result<Manifest, ReadError> from_toml_value(const TomlValue& value);
  // The first broken cross-key rule, as ManifestError::Invalid.
  Status<ManifestError> validate() const;
  // The root table that reads back equal; fails only for a u64 beyond the TOML range.
  Result<TomlValue, std::string> to_toml_value() const;
};

}  // namespace qel::runtime::manifest
