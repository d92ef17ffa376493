/*
 * Connects the TOML parser, the field lists and the rule check into the manifest's entry points.
 * Text goes through parsing, reading and validation in that order, and the first failure ends it.
 * Trees built in memory skip the parser and the validation, so their caller must run validate()
 * itself.
 */
#include "qel/runtime/manifest/fields.hpp"
#include "qel/runtime/manifest/model.hpp"
#include "qel/runtime/manifest/toml_parse.hpp"

namespace qel::runtime::manifest {

Result<Manifest, ManifestError> Manifest::from_toml(std::string_view text) {
  auto root = parse_toml(text);
  if (!root) {
    // Carries the parser's failure in a ReadError, so syntax and field errors share one rendering.
    ReadError e;
    e.message = root.error().description;
    e.span = root.error().span;
    return Err{ManifestError::parse(e.render(text))};
  }
  // Errors of the document root itself are shown without a position.
  root->set_span({});
  auto manifest = RecordCodec<Manifest>::read(*root, ValueSource::Text);
  if (!manifest) return Err{ManifestError::parse(manifest.error().render(text))};
  // The rules compare keys with each other, so they need a completely read manifest.
  auto valid = manifest->validate();
  if (!valid) return Err{std::move(valid).error()};
  return std::move(*manifest);
}

Result<Manifest, ReadError> Manifest::from_toml_value(const TomlValue& value) {
  return RecordCodec<Manifest>::read(value, ValueSource::Merged);
}

Result<TomlValue, std::string> Manifest::to_toml_value() const {
  return RecordCodec<Manifest>::write(*this);
}

// Each pointer holds only while this Session lives and the role stays set.
std::vector<std::pair<std::string_view, const SessionRole*>> Session::roles() const {
  std::vector<std::pair<std::string_view, const SessionRole*>> out;
  auto add = [&](std::string_view name, const std::optional<SessionRole>& role) {
    if (role) out.emplace_back(name, &*role);
  };
  add("self", self);
  add("resume", resume);
  add("psyche_init", psyche_init);
  add("psyche_resume", psyche_resume);
  add("echo_commune", echo_commune);
  add("signoff", signoff);
  add("notif", notif);
  return out;
}

}  // namespace qel::runtime::manifest
