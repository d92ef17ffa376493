/*
 * Carries any catalog failure as one plain value: a kind plus the details that kind needs. The
 * static functions build it with the matching fields filled, and to_string reads those same fields
 * back.
 */
#pragma once
// The error of the adapter catalog, one display text per kind.

#include <string>

#include "qel/base/io_error.hpp"
#include "qel/runtime/manifest/manifest_error.hpp"

namespace qel::runtime {

// Fields that do not belong to `kind` stay at their defaults, so look at `kind` before reading
// them.
struct CatalogError {
  enum class Kind {
    Io,
    Manifest,
    NotRegistered,
    CorruptRecord,
    InvalidProfileName,
    LocalProfileShadowsShipped,
    LocalProfileNotFound,
    ShippedProfileNotEditable,
    InvalidStringsPointer,
    PointerManifestMissing,
  };
  Kind kind = Kind::Io;
  std::string text;                  // the name or text the display carries
  std::string source_dir;            // PointerManifestMissing only
  IoError io;                        // Io only
  manifest::ManifestError manifest;  // Manifest only

  static CatalogError from_io(IoError e) {
    CatalogError r;
    r.kind = Kind::Io;
    r.io = std::move(e);
    return r;
  }
  static CatalogError from_manifest(manifest::ManifestError e) {
    CatalogError r;
    r.kind = Kind::Manifest;
    r.manifest = std::move(e);
    return r;
  }
  // For kinds that need only a name or text; Io and Manifest have their own builders, because
  // their display ignores `text`.
  static CatalogError with_text(Kind kind, std::string text) {
    CatalogError r;
    r.kind = kind;
    r.text = std::move(text);
    return r;
  }
  static CatalogError pointer_manifest_missing(std::string name, std::string source_dir) {
    CatalogError r = with_text(Kind::PointerManifestMissing, std::move(name));
    r.source_dir = std::move(source_dir);
    return r;
  }

  std::string to_string() const;
};

}  // namespace qel::runtime
