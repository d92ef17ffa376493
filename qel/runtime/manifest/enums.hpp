#pragma once
// The manifest's enumerations. Each value's spelling is its TOML text; the declaration order
// is the order that error messages list them in, and index 0 is the default where one exists.

#include <array>
#include <cstdint>
#include <string_view>

namespace qel::runtime::manifest {

enum class AdapterKind : uint8_t { Harness, Shell };
enum class EnvDirection : uint8_t { Inject, Read };
enum class HistoryStrategy : uint8_t { Fetcher, LocateNormalize, Native };
enum class InjectMethod : uint8_t { Pty, Hook, Relay, Http };
enum class SessionIdSource : uint8_t { PostSpawn, UuidInject };
enum class UpdateAvenue : uint8_t { Delegated, FilePull, GhRelease };
enum class Broadcast : uint8_t { Subnet, SameNode, None };
enum class CommandReceipt : uint8_t { Http, Stdin, Relay };
enum class ShellApproval : uint8_t { None, Remembered, Always };
enum class OverCap : uint8_t { Reject, Approve };
// The mode of a registry record (record.toml), read by the same rules.
enum class RecordMode : uint8_t { Copy, Pointer };

template <class E>
struct EnumTraits;

#define QEL_MANIFEST_ENUM(Type, ...)                                                   \
  template <>                                                                          \
  struct EnumTraits<Type> {                                                            \
    static constexpr std::string_view kName = #Type;                                   \
    static constexpr auto kSpellings = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

QEL_MANIFEST_ENUM(AdapterKind, "harness", "shell");
QEL_MANIFEST_ENUM(EnvDirection, "inject", "read");
QEL_MANIFEST_ENUM(HistoryStrategy, "fetcher", "locate_normalize", "native");
QEL_MANIFEST_ENUM(InjectMethod, "pty", "hook", "relay", "http");
QEL_MANIFEST_ENUM(SessionIdSource, "post_spawn", "uuid_inject");
QEL_MANIFEST_ENUM(UpdateAvenue, "delegated", "file_pull", "gh_release");
QEL_MANIFEST_ENUM(Broadcast, "subnet", "same-node", "none");
QEL_MANIFEST_ENUM(CommandReceipt, "http", "stdin", "relay");
QEL_MANIFEST_ENUM(ShellApproval, "none", "remembered", "always");
QEL_MANIFEST_ENUM(OverCap, "reject", "approve");
QEL_MANIFEST_ENUM(RecordMode, "copy", "pointer");

#undef QEL_MANIFEST_ENUM

template <class E>
constexpr std::string_view spelling(E value) {
  return EnumTraits<E>::kSpellings[static_cast<size_t>(value)];
}

// The display names used in consent-floor messages.
std::string_view display_name(ShellApproval value);
std::string_view display_name(OverCap value);

}  // namespace qel::runtime::manifest
