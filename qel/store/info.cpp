/*
 * Reads and writes the session record and judges from it whether a session is alive. Reads take no
 * lock and retry instead, while changes go through update_info_locked, which holds the session
 * lock from the read to the end of the write. Liveness checks and status lookups use the raw JSON
 * value, so they still work on a record that lacks fields InfoJson requires.
 */
#include "qel/store/info.hpp"

#include "qel/base/read_file.hpp"
#include "qel/base/utf8.hpp"
#include "qel/platform/process_probe.hpp"
#include "qel/store/atomic_write.hpp"
#include "qel/store/session_dir.hpp"

namespace qel::store {
namespace fs = std::filesystem;

namespace {

constexpr int kReadAttempts = 5;

// A reader may meet the file between two writers; a few immediate retries cover that.
template <class T, class Parse>
std::optional<T> read_with_retries(const fs::path& dir, Parse parse) {
  // A failed read, invalid UTF-8 and a failed parse each use up one attempt, with no pause in
  // between. A missing file therefore also goes through all five before the result is none.
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    auto text = read_regular_file(info_json_path(dir), {.max_bytes = kMaxInfoJsonBytes});
    if (!text.ok() || !qel::is_valid_utf8(*text)) continue;
    if (auto parsed = parse(*text)) return parsed;
  }
  return std::nullopt;
}

}  // namespace

InfoJson InfoJson::make(std::string id, std::string started, uint32_t pid, std::string session_id,
                        std::string state) {
  InfoJson record;
  record.id = std::move(id);
  record.started = std::move(started);
  record.pid = pid;
  record.session_id = std::move(session_id);
  record.state = std::move(state);
  return record;
}

// Accepts an unsigned number up to 4294967295 or any string. 4294967296 or a negative number is a
// mismatch, not a truncated pid.
json::ReadStatus PidValueCodec::read(const json::Value& v, PidValue& out,
                                     const json::ReadOptions&) {
  if (v.type() == json::Type::UInt && v.as_uint() <= UINT32_MAX) {
    out = static_cast<uint32_t>(v.as_uint());
    return {};
  }
  if (v.is_string()) {
    out = v.as_string();
    return {};
  }
  return Err{json::untagged_mismatch("PidValue")};
}

IoStatus write_info(const fs::path& dir, const InfoJson& record,
                    std::chrono::milliseconds lock_wait) {
  return write_atomic(info_json_path(dir), json::to_text(record), 0644, lock_wait);
}

std::optional<InfoJson> read_info(const fs::path& dir) {
  return read_with_retries<InfoJson>(
      dir, [](const std::string& text) { return json::from_text<InfoJson>(text).to_optional(); });
}

std::optional<json::Value> read_info_value(const fs::path& dir) {
  return read_with_retries<json::Value>(
      dir, [](const std::string& text) { return json::parse(text).to_optional(); });
}

// None covers an unreadable record, a missing status and a status that is not a string alike.
std::optional<std::string> read_info_status(const fs::path& dir) {
  auto value = read_info_value(dir);
  if (!value) return std::nullopt;
  const json::Value* status = value->find("status");
  if (status == nullptr || !status->is_string()) return std::nullopt;
  return status->as_string();
}

IoResult<platform::FileLock> lock_session_info(const fs::path& dir,
                                               std::chrono::milliseconds lock_wait) {
  return acquire_lock_within(dir / ".info.lock", lock_wait);
}

// The session lock must be held before the read, or two updaters could start from the same record
// and the later write would undo the earlier change. The callback runs at most once, and not at
// all without a readable record, so an update never creates one.
IoStatus update_info_locked(const fs::path& dir, const std::function<void(InfoJson&)>& change,
                            std::chrono::milliseconds lock_wait) {
  auto lock = QEL_TRY(lock_session_info(dir, lock_wait));
  auto record = read_info(dir);
  if (!record) return Err{IoError::make(IoKind::NotFound, "info.json absent or unreadable")};
  change(*record);
  return write_info(dir, *record, lock_wait);
}

IoStatus set_info_driven_by(const fs::path& dir, std::optional<std::string> who) {
  // Passing no value clears the driver, and the key is then left out of the file.
  return update_info_locked(dir, [&](InfoJson& r) { r.driven_by = std::move(who); });
}

IoStatus set_info_rest_state(const fs::path& dir, std::string state,
                             std::optional<uint64_t> since_ms) {
  // Both fields change in one write, so a reader never sees the new state with the old time. An
  // absent since_ms removes the earlier one.
  return update_info_locked(dir, [&](InfoJson& r) {
    r.rest_state = std::move(state);
    r.dormant_since_ms = since_ms;
  });
}

IoStatus set_info_viewer_count(const fs::path& dir, uint32_t count) {
  return update_info_locked(dir, [&](InfoJson& r) {
    // Zero viewers is stored as absent, so the key disappears instead of reading 0.
    r.viewer_count = count > 0 ? std::optional<uint32_t>(count) : std::nullopt;
  });
}

IoStatus set_info_input_backpressure(const fs::path& dir, bool on) {
  return update_info_locked(dir, [&](InfoJson& r) {
    // Off is stored as absent, never as false.
    r.input_backpressure = on ? std::optional<bool>(true) : std::nullopt;
  });
}

bool session_looks_alive(const fs::path& dir) {
  auto value = read_info_value(dir);
  if (!value) return true;
  // A string status settles the answer, so "offline" means dead even if the pid still runs. The
  // pid is consulted only without such a status.
  if (const json::Value* status = value->find("status"); status && status->is_string()) {
    return status->as_string() == "online";
  }
  if (const json::Value* pid = value->find("pid"); pid && pid->type() == json::Type::UInt) {
    return platform::pid_alive(static_cast<uint32_t>(pid->as_uint()));
  }
  return true;
}

bool agent_looks_alive(std::string_view name, uint32_t pid, const fs::path& base) {
  // The name is checked before it becomes part of a path. Unlike session_looks_alive, an
  // unreadable record here falls back to the caller's pid.
  if (check_session_name(name).ok()) {
    if (auto status = read_info_status(nest_path(base, name))) return *status == "online";
  }
  return platform::pid_alive(pid);
}

}  // namespace qel::store
