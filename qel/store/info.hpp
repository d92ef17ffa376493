#pragma once
// A session's record, <session dir>/info.json: who the session is, its state, who drives it and
// how many watch it. Written whole by the party that starts the session, then changed field by
// field under an exclusive lock on <session dir>/.info.lock. Written compact.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qel/base/io_error.hpp"
#include "qel/base/json.hpp"
#include "qel/platform/file_lock.hpp"
#include "qel/store/lock_wait.hpp"

namespace qel::store {

// A process id as a number, or as a text.
using PidValue = std::variant<uint32_t, std::string>;

struct PsycheHostError {
  std::string reason;
  std::string ts;
  uint32_t attempts = 0;
  friend bool operator==(const PsycheHostError&, const PsycheHostError&) = default;
};

struct InfoJson {
  std::string id;
  std::string started;
  PidValue pid = uint32_t{0};
  std::string session_id;
  std::string state;
  std::optional<uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<uint64_t> last_active_ms;
  std::optional<std::string> driven_by;
  std::optional<uint32_t> viewer_count;
  std::optional<std::string> rest_state;
  std::optional<uint64_t> dormant_since_ms;
  std::optional<uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<PsycheHostError> psyche_host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;

  static InfoJson make(std::string id, std::string started, uint32_t pid, std::string session_id,
                       std::string state);
  friend bool operator==(const InfoJson&, const InfoJson&) = default;
};

// Reads a number that fits u32 or a string; anything else fails as the untagged enum does.
struct PidValueCodec {
  static std::string expected() { return "PidValue"; }
  static json::ReadStatus read(const json::Value& v, PidValue& out, const json::ReadOptions&);
  template <class W>
  static void write(W& w, const PidValue& v) {
    if (const auto* n = std::get_if<uint32_t>(&v)) {
      w.u64(*n);
    } else {
      w.string(std::get<std::string>(v));
    }
  }
};

// Waits for another writer of the record (the atomic write's lock) for `lock_wait` at the most.
IoStatus write_info(const std::filesystem::path& dir, const InfoJson& record,
                    std::chrono::milliseconds lock_wait = kLockWait);
// Up to five immediate attempts; none when every one fails.
std::optional<InfoJson> read_info(const std::filesystem::path& dir);
std::optional<json::Value> read_info_value(const std::filesystem::path& dir);
std::optional<std::string> read_info_status(const std::filesystem::path& dir);

// The session's lock, <dir>/.info.lock, held by every read-change-write of the record. Waited
// on for `lock_wait` at the most: a lock someone keeps for good fails the update (TimedOut,
// the lock file named) instead of stalling it.
IoResult<platform::FileLock> lock_session_info(const std::filesystem::path& dir,
                                               std::chrono::milliseconds lock_wait = kLockWait);

// Read, change, write under the session's lock file. NotFound "info.json absent or unreadable"
// when there is no readable record. Each lock (the session's, then the write's) is waited on
// for `lock_wait` at the most.
IoStatus update_info_locked(const std::filesystem::path& dir,
                            const std::function<void(InfoJson&)>& change,
                            std::chrono::milliseconds lock_wait = kLockWait);
IoStatus set_info_driven_by(const std::filesystem::path& dir, std::optional<std::string> who);
IoStatus set_info_rest_state(const std::filesystem::path& dir, std::string state,
                             std::optional<uint64_t> since_ms);
IoStatus set_info_viewer_count(const std::filesystem::path& dir, uint32_t count);
IoStatus set_info_input_backpressure(const std::filesystem::path& dir, bool on);

// "online" status decides; else a numeric pid decides; an unreadable record counts as alive.
bool session_looks_alive(const std::filesystem::path& dir);
// The record's status under <base>/<name> decides; else the given pid. A name that is no safe
// session name has no record to consult.
bool agent_looks_alive(std::string_view name, uint32_t pid, const std::filesystem::path& base);

}  // namespace qel::store

template <>
struct qel::json::Schema<qel::store::PsycheHostError> {
  using R = qel::store::PsycheHostError;
  static constexpr std::string_view name = "PsycheHostError";
  static constexpr auto fields = std::tuple{
      required<&R::reason>("reason"),
      required<&R::ts>("ts"),
      required<&R::attempts>("attempts"),
  };
};

template <>
struct qel::json::Schema<qel::store::InfoJson> {
  using R = qel::store::InfoJson;
  static constexpr std::string_view name = "InfoJson";
  static constexpr auto fields = std::tuple{
      required<&R::id>("id"),
      required<&R::started>("started"),
      required<&R::pid, qel::store::PidValueCodec>("pid"),
      required<&R::session_id>("session_id"),
      required<&R::state>("state"),
      optional<&R::parent_pid>("parent_pid", Omit::IfNone),
      optional<&R::cwd>("cwd", Omit::IfNone),
      optional<&R::status>("status", Omit::IfNone),
      optional<&R::last_active_ms>("last_active_ms", Omit::IfNone),
      optional<&R::driven_by>("driven_by", Omit::IfNone),
      optional<&R::viewer_count>("viewer_count", Omit::IfNone),
      optional<&R::rest_state>("rest_state", Omit::IfNone),
      optional<&R::dormant_since_ms>("dormant_since_ms", Omit::IfNone),
      optional<&R::auto_suspend_after_ms>("auto_suspend_after_ms", Omit::IfNone),
      optional<&R::resources>("resources", Omit::IfNone),
      optional<&R::home_subnet>("home_subnet", Omit::IfNone),
      optional<&R::adapter>("adapter", Omit::IfNone),
      optional<&R::psyche_host_error>("psyche_host_error", Omit::IfNone),
      optional<&R::controllable>("controllable", Omit::IfNone),
      optional<&R::input_backpressure>("input_backpressure", Omit::IfNone),
  };
};
