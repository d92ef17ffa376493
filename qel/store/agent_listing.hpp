#pragma once
// The agent listing, <dir>/.registry: agents that take messages while they run, with the
// socket address they listen on and their process id. Agents write their own rows; this side
// only reads them and removes rows of agents that are gone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qel/store/db.hpp"

namespace qel::store {

SqlResult<SqliteDb> agent_listing_open(const std::filesystem::path& dir);
// Deletes the rows of agents that do not look alive; stops at the first error.
SqlStatus agent_listing_prune(const std::filesystem::path& dir);
std::optional<std::string> agent_listing_lookup_address(const std::filesystem::path& dir,
                                                        std::string_view id);
// Prunes (ignoring its error), then looks the address up. Never fails: errors give none.
std::optional<std::string> agent_listing_address(const std::filesystem::path& dir,
                                                 std::string_view id);
std::optional<uint32_t> agent_listing_pid(const std::filesystem::path& dir, std::string_view id);
SqlStatus agent_listing_remove(const std::filesystem::path& dir, std::string_view id);

}  // namespace qel::store
