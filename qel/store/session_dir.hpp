#pragma once
// Where a session's files live. Worker ("<parent>-w<digits>") and psyche ("<parent>-psyche")
// sessions nest under their parent: <base>/<parent>/nested/<name>.
//
// These are pure path functions. A name that comes from a peer or a client must pass
// check_session_name first: only then is the result guaranteed to stay inside the base.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/result.hpp"

namespace qel::store {

enum class SessionKind { Plain, Worker, Psyche };

SessionKind session_kind(std::string_view name);

// The parent a worker or psyche name implies; none for a plain name.
std::optional<std::string> parent_from_name(std::string_view name);

// One path component: not empty, not "." or "..", no '/' and no NUL.
bool is_single_component(std::string_view name);

// Refuses a name that is no single component, and a nested name whose parent (the one given,
// else the one the name implies, e.g. ".." for "..-w1") is no single component.
Status<std::string> check_session_name(std::string_view name,
                                       const std::optional<std::string>& parent = std::nullopt);

std::filesystem::path nest_path(const std::filesystem::path& base, std::string_view name,
                                const std::optional<std::string>& parent = std::nullopt);

std::filesystem::path session_dir(const std::filesystem::path& owlery, std::string_view name,
                                  const std::optional<std::string>& parent = std::nullopt);
std::filesystem::path session_info_path(const std::filesystem::path& owlery, std::string_view name,
                                        const std::optional<std::string>& parent = std::nullopt);
std::filesystem::path ready_marker_path(const std::filesystem::path& owlery, std::string_view name,
                                        const std::optional<std::string>& parent = std::nullopt);
std::filesystem::path more_done_marker_path(
    const std::filesystem::path& owlery, std::string_view name,
    const std::optional<std::string>& parent = std::nullopt);
std::filesystem::path info_json_path(const std::filesystem::path& dir);
// The most of an info.json (a session's or a shell's record: short texts and numbers) that is
// read; a larger file is no record.
inline constexpr uint64_t kMaxInfoJsonBytes = 1024 * 1024;

// <base>/<owner>/shells and <base>/<owner>/shells/<shell>; the owner is never nested.
std::filesystem::path shells_dir(const std::filesystem::path& base, std::string_view owner);
std::filesystem::path shell_dir(const std::filesystem::path& base, std::string_view owner,
                                std::string_view shell);

// Names of the direct sub-directories (not links) that hold a regular info.json, in the order
// the file system gives them. An unreadable directory gives an empty list.
std::vector<std::string> list_session_names(const std::filesystem::path& dir);

}  // namespace qel::store
