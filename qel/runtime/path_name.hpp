#pragma once
// Names that become one component of a path (adapter and profile names). Such a name is
// checked before any path is joined, so it can never leave the directory it is meant for.

#include <string_view>

namespace qel::runtime {

// Not "." or "..", and no '/', '\\' or NUL. The empty name is allowed: it cannot climb out.
bool is_safe_path_component(std::string_view name);

// A directory entry name: safe and not empty.
bool is_safe_entry_name(std::string_view name);

}  // namespace qel::runtime
