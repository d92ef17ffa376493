#pragma once
// The adapter catalog on disk: <catalog>/<name>/record.toml says what each adapter is and
// where its manifest lives. Read-only; every call reads the files afresh.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/logger.hpp"
#include "qel/base/result.hpp"
#include "qel/platform/dir_entries.hpp"
#include "qel/runtime/adapter_catalog_error.hpp"
#include "qel/runtime/manifest/model.hpp"
#include "qel/runtime/manifest/toml_value.hpp"

namespace qel::runtime {

using manifest::RecordMode;

struct AdapterRecord {
  std::string name;
  manifest::AdapterKind kind = manifest::AdapterKind::Harness;
  RecordMode mode = RecordMode::Copy;
  std::string source_dir;
  uint64_t registered_at_ms = 0;
  bool active = false;
  bool operator==(const AdapterRecord&) const = default;
};

struct LoadedAdapter {
  AdapterRecord record;
  manifest::Manifest manifest;
};

template <class T>
using CatalogResult = Result<T, CatalogError>;

// Every active adapter whose manifest loads, sorted by record name. Never fails: unreadable
// records drop out silently, a manifest that does not load logs "ADAPTER_SKIP:<name> — <error>"
// to `status` and drops out. No profile is applied.
// An entry whose enumeration step fails is skipped and the listing goes on.
std::vector<LoadedAdapter> list_adapters(const std::filesystem::path& catalog, Logger& status);
// The same over the given enumeration of the catalog's entry names.
std::vector<LoadedAdapter> list_adapters(const std::filesystem::path& catalog,
                                         const platform::DirSteps& entries, Logger& status);

// The adapter named by "name" or "name:profile", with the profile applied.
CatalogResult<LoadedAdapter> load_adapter(const std::filesystem::path& catalog,
                                          std::string_view spec);

// The manifest of the listed adapter named by the spec, with the profile applied.
CatalogResult<manifest::Manifest> resolve_adapter_spec(const std::vector<LoadedAdapter>& listed,
                                                       const std::filesystem::path& catalog,
                                                       std::string_view spec);

CatalogResult<AdapterRecord> read_adapter_record(const std::filesystem::path& catalog,
                                                 std::string_view name);

// The validated manifest that the record points to.
CatalogResult<manifest::Manifest> load_record_manifest(const std::filesystem::path& catalog,
                                                       const AdapterRecord& record);

// The manifest with the profile applied: a shipped profile wins over a local file.
CatalogResult<manifest::Manifest> resolve_profile(const manifest::Manifest& manifest,
                                                  const std::filesystem::path& catalog,
                                                  std::string_view adapter,
                                                  const std::optional<std::string>& profile);

// <catalog>/<adapter>/profiles/<profile>.toml as a TOML value.
CatalogResult<manifest::TomlValue> read_local_profile(const std::filesystem::path& catalog,
                                                      std::string_view adapter,
                                                      std::string_view profile);

}  // namespace qel::runtime
