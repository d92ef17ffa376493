#pragma once
// Profiles: named partial manifests laid over an adapter's manifest by a deep merge of TOML
// values. A profile may tighten the shell's consent settings, never loosen them.

#include <optional>
#include <string>
#include <string_view>

#include "qel/base/result.hpp"
#include "qel/runtime/manifest/model.hpp"

namespace qel::runtime {

struct ProfileSpec {
  std::string adapter;
  std::optional<std::string> profile;
};

// "name" or "name:profile", cut at the first ':' (the profile may be empty or hold colons).
ProfileSpec split_profile_spec(std::string_view spec);

// Tables merge key by key, recursively; anything else in the overlay replaces the base value
// whole (arrays are never concatenated). A profile can add and change keys, not remove them.
manifest::TomlValue merge_toml(const manifest::TomlValue& base, const manifest::TomlValue& overlay);

// The parent written as a TOML value, the overlay merged over it, read back, its profiles
// cleared, validated and held to the parent's consent floors. The parent is not changed.
Result<manifest::Manifest, manifest::ManifestError> apply_profile(
    const manifest::Manifest& parent, const manifest::TomlValue& overlay);

// The manifest's own profile of that name (exact match), applied as above.
Result<manifest::Manifest, manifest::ManifestError> apply_shipped_profile(
    const manifest::Manifest& parent, std::string_view profile);

// Fails when the profiled [shell] ranks laxer than the parent's in require_approval, then in
// over_cap. Checked only when both have a [shell].
Status<manifest::ManifestError> check_consent_floors(const manifest::Manifest& parent,
                                                     const manifest::Manifest& profiled);

}  // namespace qel::runtime
