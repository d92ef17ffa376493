#pragma once
// Shared helpers of the manifest tests: a minimal valid manifest, and reading a text down to
// the message line of its error.

#include <string>
#include <string_view>

#include "qel/runtime/manifest/model.hpp"

namespace qel::runtime::manifest::testing {

inline constexpr std::string_view kAdapterTable =
    "[adapter]\nname = \"demo\"\nversion = \"1.0\"\nmin_qel_core_version = \"0.1\"\n";

// The rendered text of a failed read; empty when the text reads.
inline std::string read_failure(std::string_view text) {
  auto m = Manifest::from_toml(text);
  return m ? std::string() : m.error().to_string();
}

// The last line of a rendered error: the message itself.
inline std::string message_line(const std::string& rendered) {
  std::string s = rendered;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  size_t nl = s.rfind('\n');
  std::string last = nl == std::string::npos ? s : s.substr(nl + 1);
  const std::string prefix = "manifest parse error: ";
  if (last.rfind(prefix, 0) == 0) last.erase(0, prefix.size());
  return last;
}

}  // namespace qel::runtime::manifest::testing
