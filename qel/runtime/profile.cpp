/*
 * Lays a profile's TOML overlay over a parent manifest and returns the result as a new manifest,
 * leaving the parent unchanged. The parent is written out as a TOML tree, the overlay is merged
 * into it, and the merged tree is read back. The outcome must then pass validation and a
 * comparison with the parent's consent settings, and a failure at any step ends the work with an
 * error.
 */
#include "qel/runtime/profile.hpp"

namespace qel::runtime {

using manifest::Manifest;
using manifest::ManifestError;
using manifest::TomlTable;
using manifest::TomlValue;

ProfileSpec split_profile_spec(std::string_view spec) {
  // The first colon splits: "a:b:c" gives "a" and "b:c". "a:" gives an empty second part, which
  // differs from the nullopt of a spec without a colon.
  size_t colon = spec.find(':');
  if (colon == std::string_view::npos) return {std::string(spec), std::nullopt};
  return {std::string(spec.substr(0, colon)), std::string(spec.substr(colon + 1))};
}

TomlValue merge_toml(const TomlValue& base, const TomlValue& overlay) {
  const TomlTable* base_table = base.as_table();
  const TomlTable* overlay_table = overlay.as_table();
  // Only a pair of tables is merged; anything else, arrays included, is replaced whole by the
  // overlay. Base { a = 1, t = { x = 1, y = 2 } } with overlay { t = { y = 3 } } gives { a = 1, t
  // = { x = 1, y = 3 } }. An overlay can add or replace keys but not remove them.
  if (!base_table || !overlay_table) return overlay;
  TomlTable merged = *base_table;
  for (const auto& [key, value] : *overlay_table) {
    auto it = merged.find(key);
    if (it == merged.end()) {
      merged.emplace(key, value);
    } else {
      it->second = merge_toml(it->second, value);
    }
  }
  return TomlValue(std::move(merged));
}

Result<Manifest, ManifestError> apply_profile(const Manifest& parent, const TomlValue& overlay) {
  auto base = parent.to_toml_value();
  if (!base) return Err{ManifestError::invalid("profile base serialize failed: " + base.error())};
  auto profiled = Manifest::from_toml_value(merge_toml(*base, overlay));
  if (!profiled) return Err{ManifestError::parse(profiled.error().render())};
  // The result offers no profiles of its own, whether the merged tree got them from the parent or
  // from the overlay.
  profiled->profiles.clear();
  auto valid = profiled->validate();
  if (!valid) return Err{std::move(valid).error()};
  // Compares the finished manifest, not the overlay, so it judges the settings as they were read
  // back after the merge.
  auto floors = check_consent_floors(parent, *profiled);
  if (!floors) return Err{std::move(floors).error()};
  return std::move(*profiled);
}

Result<Manifest, ManifestError> apply_shipped_profile(const Manifest& parent,
                                                      std::string_view profile) {
  auto it = parent.profiles.find(profile);
  if (it == parent.profiles.end()) return Err{ManifestError::unknown_profile(std::string(profile))};
  return apply_profile(parent, it->second);
}

Status<ManifestError> check_consent_floors(const Manifest& parent, const Manifest& profiled) {
  if (!parent.shell || !profiled.shell) return {};
  // ShellApproval is declared laxest first, so its declaration index is its rank.
  auto approval = profiled.shell->require_approval;
  auto parent_approval = parent.shell->require_approval;
  if (approval < parent_approval)
    return Err{ManifestError::invalid(
        "profile loosens a consent floor: require_approval " +
        std::string(manifest::display_name(approval)) + " is laxer than parent " +
        std::string(manifest::display_name(parent_approval)) + " (tighten-only)")};
  // over_cap is declared reject (strict) first, so its rank runs the other way.
  auto rank = [](manifest::OverCap v) { return v == manifest::OverCap::Reject ? 1 : 0; };
  auto over_cap = profiled.shell->over_cap;
  auto parent_over_cap = parent.shell->over_cap;
  // Reject ranks 1 and any other value 0, so this fails only when the parent rejects and the
  // profile does not. Equal or stricter settings pass.
  if (rank(over_cap) < rank(parent_over_cap))
    return Err{ManifestError::invalid(
        "profile loosens a consent floor: over_cap " +
        std::string(manifest::display_name(over_cap)) + " is laxer than parent " +
        std::string(manifest::display_name(parent_over_cap)) + " (tighten-only)")};
  return {};
}

}  // namespace qel::runtime
