#pragma once
// The pump's heartbeat file: the Unix milliseconds of its last write, bare decimal digits. Its
// age tells an outside observer how long the pump has been busy or gone.

#include <cstdint>
#include <filesystem>

namespace qel::daemon {

// Creates the parent directory and replaces the file atomically with `now_ms`; every error is
// ignored (the next write tries again).
void pump_heartbeat_write(const std::filesystem::path& path, uint64_t now_ms);

}  // namespace qel::daemon
