/*
 * Binds each manifest key to a struct member and a codec, as compile-time tuples that RecordCodec
 * walks both to read and to write. Tuple order carries meaning: a record given as an array is
 * matched by position, and the first absent required field in this order is the one reported. Keys
 * not listed here are skipped without an error. A nested record must be declared before the record
 * that holds it, because RecordCodec needs the traits of the inner one already specialised.
 */
#pragma once
// Every record of manifest.toml declared once: its name in errors and its fields in
// declaration order, each with presence, codec and when the writer leaves it out.

#include "qel/runtime/manifest/model.hpp"
#include "qel/runtime/manifest/record_codec.hpp"

namespace qel::runtime::manifest {

// Reads a list whose items are each one spelling of E.
template <class E>
using EnumListCodec = ListCodec<EnumCodec<E>>;

// Specialises RecordTraits for one struct. The stringised type name appears in errors, as in
// "struct Adapter", so renaming a struct changes message text. The field list is variadic because
// its commas would otherwise split it into separate macro arguments.
#define QEL_RECORD(Type, ...)                                          \
  template <>                                                          \
  struct RecordTraits<Type> {                                          \
    static constexpr std::string_view kName = #Type;                   \
    static constexpr auto fields() { return std::tuple{__VA_ARGS__}; } \
  }

// An absent kind reads as harness and is still written out, since Omit::Never keeps defaults
// visible. Empty lists are left out instead, which reads back the same.
QEL_RECORD(Adapter,  //
           required<TextCodec>("name", &Adapter::name),
           defaulted<EnumCodec<AdapterKind>>("kind", &Adapter::kind, Omit::Never),
           required<TextCodec>("version", &Adapter::version),
           required<TextCodec>("min_qel_core_version", &Adapter::min_qel_core_version),
           defaulted<TextListCodec>("hostable_types", &Adapter::hostable_types, Omit::WhenDefault),
           optional<TextCodec>("shortcut_basename", &Adapter::shortcut_basename),
           defaulted<TextListCodec>("host_binaries", &Adapter::host_binaries, Omit::WhenDefault));

// The hook's own name is no field here: it is the key in the manifest's hooks map.
QEL_RECORD(Hook,  //
           required<TextCodec>("fires", &Hook::fires),
           defaulted<TextListCodec>("reads", &Hook::reads, Omit::WhenDefault),
           defaulted<BoolCodec>("can_inject", &Hook::can_inject, Omit::Never));

// An absent keywords list is accepted and reads as empty; only text must be given.
QEL_RECORD(Hint,  //
           defaulted<TextListCodec>("keywords", &Hint::keywords, Omit::WhenDefault),
           required<TextCodec>("text", &Hint::text),
           defaulted<BoolCodec>("regex", &Hint::regex, Omit::Never));

// Shared by all seven roles of a session. The command is required only once a role's table exists,
// so leaving out the whole role is valid, while an empty role table fails with a missing field.
QEL_RECORD(SessionRole,  //
           required<TextCodec>("command", &SessionRole::command),
           optional<TextCodec>("cwd", &SessionRole::cwd),
           optional<TextCodec>("recursion_guard_env", &SessionRole::recursion_guard_env),
           defaulted<BoolCodec>("detach", &SessionRole::detach, Omit::Never),
           defaulted<TextListCodec>("env_remove", &SessionRole::env_remove, Omit::WhenDefault),
           defaulted<TextListCodec>("keys", &SessionRole::keys, Omit::WhenDefault));

// No field is required, so an absent session table and an empty one both read as Session{}. A role
// added here also needs a line in Session::roles(), which lists the roles by hand.
QEL_RECORD(Session,  //
           optional<TextCodec>("commune_dir", &Session::commune_dir),
           optional<TextCodec>("signoff_dir", &Session::signoff_dir),
           optional<RecordCodec<SessionRole>>("self", &Session::self),
           optional<RecordCodec<SessionRole>>("resume", &Session::resume),
           optional<RecordCodec<SessionRole>>("psyche_init", &Session::psyche_init),
           optional<RecordCodec<SessionRole>>("psyche_resume", &Session::psyche_resume),
           optional<RecordCodec<SessionRole>>("echo_commune", &Session::echo_commune),
           optional<RecordCodec<SessionRole>>("signoff", &Session::signoff),
           optional<RecordCodec<SessionRole>>("notif", &Session::notif));

// The direction must be written even though the struct initialises it to Inject; that initial
// value is never taken as the result of a successful table read without the key.
QEL_RECORD(EnvVar,  //
           required<EnumCodec<EnvDirection>>("direction", &EnvVar::direction),
           optional<TextCodec>("value", &EnvVar::value),
           optional<TextCodec>("channel", &EnvVar::channel));

QEL_RECORD(History,  //
           required<EnumCodec<HistoryStrategy>>("strategy", &History::strategy),
           optional<TextCodec>("fetcher", &History::fetcher),
           optional<TextCodec>("locate_template", &History::locate_template),
           optional<TextCodec>("normalize_command", &History::normalize_command));

// The numbers and sprint_collapse are optional rather than defaulted, so 0 or false in the file
// stays distinct from an absent key and is written back.
QEL_RECORD(Digest,  //
           required<TextCodec>("extractor", &Digest::extractor),
           optional<TextCodec>("source", &Digest::source),
           optional<U64Codec>("window_turns", &Digest::window_turns),
           optional<U64Codec>("arg_truncation", &Digest::arg_truncation),
           optional<BoolCodec>("sprint_collapse", &Digest::sprint_collapse));

// The manifest holds this record as optional, so an empty inject table reads as present with two
// empty lists and is written back as an empty table, not dropped.
QEL_RECORD(Inject,  //
           defaulted<EnumListCodec<InjectMethod>>("activity", &Inject::activity, Omit::WhenDefault),
           defaulted<EnumListCodec<InjectMethod>>("idle", &Inject::idle, Omit::WhenDefault));

// With a single field, the length error for an empty array says "1 element" in the singular.
QEL_RECORD(IdleTranslationBinary,  //
           required<TextCodec>("path", &IdleTranslationBinary::path));

QEL_RECORD(Identity,  //
           required<EnumCodec<SessionIdSource>>("session_id_source", &Identity::session_id_source),
           optional<TextCodec>("parent_ancestor_name", &Identity::parent_ancestor_name));

// Only the avenue is required at this level; the reader itself does not tie the other keys to the
// avenue chosen. Both flags are written even when false.
QEL_RECORD(Update,  //
           required<EnumCodec<UpdateAvenue>>("avenue", &Update::avenue),
           optional<TextCodec>("command", &Update::command),
           optional<TextCodec>("repo", &Update::repo),
           optional<TextCodec>("path_regex", &Update::path_regex),
           optional<TextCodec>("asset", &Update::asset),
           optional<TextCodec>("signing_key", &Update::signing_key),
           defaulted<BoolCodec>("self_verifies", &Update::self_verifies, Omit::Never),
           defaulted<BoolCodec>("version_check", &Update::version_check, Omit::Never),
           optional<TextCodec>("uninstall", &Update::uninstall));

// An explicit "none" for require_approval is dropped on writing, because None is the enum's zero
// value and reads back from absence.
QEL_RECORD(ShellCapability,  //
           defaulted<TextListCodec>("args", &ShellCapability::args, Omit::WhenDefault),
           defaulted<EnumCodec<ShellApproval>>("require_approval",
                                               &ShellCapability::require_approval,
                                               Omit::WhenDefault),
           optional<TextCodec>("class_key", &ShellCapability::class_key));

QEL_RECORD(Sensory,  //
           defaulted<TextListCodec>("types", &Sensory::types, Omit::WhenDefault));

QEL_RECORD(Drive,  //
           defaulted<TextListCodec>("types", &Drive::types, Omit::WhenDefault));

// Omit::Never on enable applies only once the table is written at all. Shell drops a tunnel equal
// to Tunnel{}, but one with a protocol and enable false is written with enable = false.
QEL_RECORD(Tunnel,  //
           defaulted<BoolCodec>("enable", &Tunnel::enable, Omit::Never),
           optional<TextCodec>("protocol", &Tunnel::protocol));

// For Omit::WhenDefault the writer compares with the type's value-initialised default, while an
// absent key keeps the initialiser in the struct. The two must agree: if Shell started over_cap at
// Approve, a Reject would be left out and read back as Approve. An absent broadcast is nullopt,
// which is not the same as the spelling "none".
QEL_RECORD(Shell,  //
           required<TextCodec>("spawn", &Shell::spawn),
           defaulted<BoolCodec>("ephemeral", &Shell::ephemeral, Omit::Never),
           optional<EnumCodec<Broadcast>>("broadcast", &Shell::broadcast),
           optional<EnumCodec<CommandReceipt>>("command_receipt", &Shell::command_receipt),
           optional<TextCodec>("pre_close", &Shell::pre_close),
           optional<U64Codec>("close_timeout_ms", &Shell::close_timeout_ms),
           defaulted<BoolCodec>("persistent", &Shell::persistent, Omit::Never),
           optional<TextCodec>("wake_command", &Shell::wake_command),
           defaulted<BoolCodec>("can_shutdown", &Shell::can_shutdown, Omit::Never),
           defaulted<EnumCodec<ShellApproval>>("require_approval", &Shell::require_approval,
                                               Omit::WhenDefault),
           optional<U32Codec>("max_instances_per_owner", &Shell::max_instances_per_owner),
           defaulted<EnumCodec<OverCap>>("over_cap", &Shell::over_cap, Omit::WhenDefault),
           defaulted<MapCodec<RecordCodec<ShellCapability>>>("capabilities", &Shell::capabilities,
                                                             Omit::WhenDefault),
           defaulted<RecordCodec<Sensory>>("sensory", &Shell::sensory, Omit::WhenDefault),
           defaulted<RecordCodec<Drive>>("drive", &Shell::drive, Omit::WhenDefault),
           defaulted<RecordCodec<Tunnel>>("tunnel", &Shell::tunnel, Omit::WhenDefault));

// The adapter is the only required table, so its name, version and min_qel_core_version make the
// smallest manifest that reads. Profiles and strings stay raw TOML tables, so no record checks
// their contents here. The key message-idle-translation-binary has hyphens while its member has
// underscores; the text given here is what the file must use.
QEL_RECORD(Manifest,  //
           required<RecordCodec<Adapter>>("adapter", &Manifest::adapter),
           defaulted<MapCodec<RecordCodec<Hook>>>("hooks", &Manifest::hooks, Omit::WhenDefault),
           defaulted<RecordCodec<Session>>("session", &Manifest::session, Omit::WhenDefault),
           defaulted<MapCodec<RecordCodec<EnvVar>>>("env", &Manifest::env, Omit::WhenDefault),
           optional<RecordCodec<History>>("history", &Manifest::history),
           optional<RecordCodec<Digest>>("digest", &Manifest::digest),
           optional<RecordCodec<Inject>>("inject", &Manifest::inject),
           optional<RecordCodec<IdleTranslationBinary>>("message-idle-translation-binary",
                                                        &Manifest::message_idle_translation_binary),
           optional<RecordCodec<Identity>>("identity", &Manifest::identity),
           optional<RecordCodec<Update>>("update", &Manifest::update),
           optional<RecordCodec<Shell>>("shell", &Manifest::shell),
           defaulted<TomlTableCodec>("profiles", &Manifest::profiles, Omit::WhenDefault),
           defaulted<TomlTableCodec>("strings", &Manifest::strings, Omit::WhenDefault),
           defaulted<ListCodec<RecordCodec<Hint>>>("hints", &Manifest::hints, Omit::WhenDefault));

#undef QEL_RECORD

}  // namespace qel::runtime::manifest
