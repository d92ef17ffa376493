/*
 * Turns a catalog error into one line of display text, chosen by its kind. Io and Manifest put a
 * prefix before the text of the error they wrap; the other kinds build theirs around `text`.
 */
#include "qel/runtime/adapter_catalog_error.hpp"

namespace qel::runtime {

std::string CatalogError::to_string() const {
  // There is no default branch, so a compiler that checks switches over enums can point out a new
  // kind without a text.
  switch (kind) {
    case Kind::Io:
      return "io: " + io.to_string();
    case Kind::Manifest:
      return "manifest invalid: " + manifest.to_string();
    case Kind::NotRegistered:
      return "adapter not registered: " + text;
    case Kind::CorruptRecord:
      return "corrupt adapter record: " + text;
    case Kind::InvalidProfileName:
      return "invalid profile name '" + text + "' (no ':', path separators, or whitespace)";
    case Kind::LocalProfileShadowsShipped:
      return "local profile '" + text + "' would shadow a shipped profile of the same name";
    case Kind::LocalProfileNotFound:
      return "local profile not found: " + text;
    case Kind::ShippedProfileNotEditable:
      return "profile '" + text + "' is shipped (adapter-owned); only local profiles are editable";
    case Kind::InvalidStringsPointer:
      return "invalid [strings] file pointer: " + text;
    // The one case that also reads `source_dir`, so the user sees where the manifest was expected.
    case Kind::PointerManifestMissing:
      return "adapter '" + text +
             "' is registered as a pointer but its manifest is not present yet at " + source_dir +
             " \u2014 the adapter's binary/manifest has not been extracted/downloaded. Complete "
             "the install (e.g. re-run the installer or `qel adapter add`) so the source tree "
             "exists, then retry.";
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return text;
}

}  // namespace qel::runtime
