/*
 * Loads adapters from the catalog folder in stages: a record is read and checked, it leads to a
 * manifest, and a profile may then be laid over that manifest. list_adapters runs the first two
 * stages for the whole folder and drops what fails, while load_adapter runs all of them for one
 * spec and returns the first error. resolve_adapter_spec starts from an earlier listing and only
 * adds the profile stage. Names are checked before they become part of a path, and no state is
 * kept between calls.
 */
#include "qel/runtime/adapter_catalog.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "qel/base/debug_quote.hpp"
#include "qel/base/read_file.hpp"
#include "qel/base/utf8.hpp"
#include "qel/platform/dir_entries.hpp"
#include "qel/runtime/manifest/fields.hpp"
#include "qel/runtime/manifest/toml_parse.hpp"
#include "qel/runtime/path_name.hpp"
#include "qel/runtime/profile.hpp"

namespace qel::runtime::manifest {

// record.toml is read by the same table reader as the manifest; every key is required.
template <>
struct RecordTraits<AdapterRecord> {
  static constexpr std::string_view kName = "AdapterRecord";
  // Ties each key of the file to a member and the codec that reads it. The specialization has to
  // come before the first use of RecordCodec<AdapterRecord> below.
  static constexpr auto fields() {
    return std::tuple{required<TextCodec>("name", &AdapterRecord::name),
                      required<EnumCodec<AdapterKind>>("kind", &AdapterRecord::kind),
                      required<EnumCodec<RecordMode>>("mode", &AdapterRecord::mode),
                      required<TextCodec>("source_dir", &AdapterRecord::source_dir),
                      required<U64Codec>("registered_at_ms", &AdapterRecord::registered_at_ms),
                      required<BoolCodec>("active", &AdapterRecord::active)};
  }
};

}  // namespace qel::runtime::manifest

namespace qel::runtime {

namespace fs = std::filesystem;
using manifest::Manifest;

namespace {

// True only when stat succeeds, and stat follows links, so a dangling link counts as absent.
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A whole regular file as UTF-8 text. Anything else (a directory, a FIFO that would block the
// read) is refused before it is opened.
IoResult<std::string> read_text_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return Err{IoError::from_errno(errno, "open " + path.string())};
  if (!S_ISREG(st.st_mode))
    return Err{IoError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "read " + path.string())};
  auto text = read_whole_file(path);
  if (!text) return text;
  if (!is_valid_utf8(*text))
    return Err{IoError::make(IoKind::InvalidData,
                             "read " + path.string() + ": stream did not contain valid UTF-8")};
  return text;
}

}  // namespace

CatalogResult<AdapterRecord> read_adapter_record(const fs::path& catalog, std::string_view name) {
  using Kind = CatalogError::Kind;
  // The name comes from a spec that callers may have received from a peer.
  if (!is_safe_entry_name(name))
    return Err{CatalogError::with_text(Kind::NotRegistered, std::string(name))};
  // Joining an absolute path with operator/ would discard `catalog`, one more reason the name is
  // checked first.
  fs::path path = catalog / fs::path(std::string(name)) / "record.toml";
  // Tested apart from the read so that an absent record means NotRegistered, while one that exists
  // but cannot be read gives an Io error.
  if (!path_exists(path))
    return Err{CatalogError::with_text(Kind::NotRegistered, std::string(name))};
  auto text = read_text_file(path);
  if (!text) return Err{CatalogError::from_io(std::move(text).error())};
  // Bad TOML, a missing or ill-typed key and an unsafe inner name all give this one error, which
  // carries the name asked for, not the one in the file.
  auto corrupt = [&] {
    return Err{CatalogError::with_text(Kind::CorruptRecord, std::string(name))};
  };
  auto tree = manifest::parse_toml(*text);
  if (!tree) return corrupt();
  auto record = manifest::RecordCodec<AdapterRecord>::read(*tree, manifest::ValueSource::Text);
  // The record's own name becomes a directory name in copy mode.
  if (!record || !is_safe_entry_name(record->name)) return corrupt();
  return std::move(*record);
}

// In copy mode the manifest lies beside the record, in the folder of the record's own name;
// otherwise `source_dir` leads to it.
CatalogResult<Manifest> load_record_manifest(const fs::path& catalog, const AdapterRecord& record) {
  fs::path path;
  if (record.mode == RecordMode::Copy) {
    // Checked again because a caller may pass a record that did not come from read_adapter_record.
    if (!is_safe_entry_name(record.name))
      return Err{CatalogError::with_text(CatalogError::Kind::CorruptRecord, record.name)};
    path = catalog / record.name / "manifest.toml";
  } else {
    std::error_code ec;
    fs::path source(record.source_dir);
    // A source of /opt/x that is a folder gives /opt/x/manifest.toml; a source that is a file is
    // taken as the manifest itself. The error_code overload does not throw: a missing source
    // counts as no folder, and the read below then reports NotFound.
    path = fs::is_directory(source, ec) ? source / "manifest.toml" : source;
  }
  auto text = read_text_file(path);
  if (!text) {
    // Only a pointer record gets this error, since its manifest lives outside the catalog and may
    // not be there yet. In copy mode a missing manifest stays an Io error.
    if (record.mode == RecordMode::Pointer && text.error().kind == IoKind::NotFound)
      return Err{CatalogError::pointer_manifest_missing(record.name, record.source_dir)};
    return Err{CatalogError::from_io(std::move(text).error())};
  }
  auto manifest = Manifest::from_toml(*text);
  if (!manifest) return Err{CatalogError::from_manifest(std::move(manifest).error())};
  return std::move(*manifest);
}

std::vector<LoadedAdapter> list_adapters(const fs::path& catalog, Logger& status) {
  auto entries = platform::DirEntries::open(catalog);
  // A catalog that cannot be opened, such as one not created yet, lists as empty.
  if (!entries) return {};
  return list_adapters(
      catalog, [&] { return entries->next(); }, status);
}

std::vector<LoadedAdapter> list_adapters(const fs::path& catalog, const platform::DirSteps& entries,
                                         Logger& status) {
  std::vector<AdapterRecord> records;
  // A failed step skips that entry only. A directory whose reading fails over and over (a
  // failing disk) would never end, so that many failed steps in a row end the listing.
  constexpr int kMaxFailedStepsInARow = 16;
  int failed_in_a_row = 0;
  // Two layers: an empty outer value ends the enumeration, while a present but failed inner one is
  // a single bad step.
  while (auto step = entries()) {
    if (!*step) {
      // The sixteenth failure in a row stops the loop, but the records read so far are still
      // listed. Fifteen failures followed by a good step start the count at 0 again.
      if (++failed_in_a_row >= kMaxFailedStepsInARow) break;
      continue;
    }
    failed_in_a_row = 0;
    std::string name = to_utf8_lossy(**step);
    auto record = read_adapter_record(catalog, name);
    // Stray files and folders without a record.toml come back as NotRegistered and drop out here.
    if (record) records.push_back(std::move(*record));
  }
  // Sorted by the name inside the record, which may differ from its folder's. The stable sort
  // keeps records of equal name in enumeration order.
  std::stable_sort(records.begin(), records.end(),
                   [](const AdapterRecord& a, const AdapterRecord& b) { return a.name < b.name; });
  std::vector<LoadedAdapter> out;
  for (AdapterRecord& record : records) {
    // Tested before the manifest is loaded, so an inactive adapter with a broken manifest logs
    // nothing.
    if (!record.active) continue;
    auto manifest = load_record_manifest(catalog, record);
    if (!manifest) {
      status.line("ADAPTER_SKIP:" + line_safe(record.name) + " \u2014 " +
                  line_safe(manifest.error().to_string()));
      continue;
    }
    out.push_back(LoadedAdapter{std::move(record), std::move(*manifest)});
  }
  return out;
}

// Finds the adapter by its folder name and reads only that record, so a broken neighbour does not
// matter.
CatalogResult<LoadedAdapter> load_adapter(const fs::path& catalog, std::string_view spec) {
  ProfileSpec parts = split_profile_spec(spec);
  auto record = read_adapter_record(catalog, parts.adapter);
  if (!record) return Err{std::move(record).error()};
  // An inactive adapter looks the same to the caller as one that does not exist.
  if (!record->active)
    return Err{CatalogError::with_text(CatalogError::Kind::NotRegistered, parts.adapter)};
  auto manifest = load_record_manifest(catalog, *record);
  if (!manifest) return Err{std::move(manifest).error()};
  // Passes the folder name from the spec, not record->name, because local profiles lie in the
  // folder where the record was found.
  auto resolved = resolve_profile(*manifest, catalog, parts.adapter, parts.profile);
  if (!resolved) return Err{std::move(resolved).error()};
  return LoadedAdapter{std::move(*record), std::move(*resolved)};
}

CatalogResult<Manifest> resolve_adapter_spec(const std::vector<LoadedAdapter>& listed,
                                             const fs::path& catalog, std::string_view spec) {
  ProfileSpec parts = split_profile_spec(spec);
  // Matches on the record's own name, unlike load_adapter. When several listed records share a
  // name, the first one wins.
  for (const LoadedAdapter& adapter : listed) {
    if (adapter.record.name == parts.adapter)
      return resolve_profile(adapter.manifest, catalog, parts.adapter, parts.profile);
  }
  return Err{CatalogError::with_text(CatalogError::Kind::NotRegistered, parts.adapter)};
}

CatalogResult<Manifest> resolve_profile(const Manifest& manifest, const fs::path& catalog,
                                        std::string_view adapter,
                                        const std::optional<std::string>& profile) {
  if (!profile) return manifest;
  // Starts as a copy only to have a value; both branches below replace it.
  Result<Manifest, manifest::ManifestError> applied = manifest;
  // A shipped profile is looked for first, so a local file of the same name is not even read.
  if (manifest.profiles.count(*profile)) {
    applied = apply_shipped_profile(manifest, *profile);
  } else {
    auto overlay = read_local_profile(catalog, adapter, *profile);
    if (!overlay) return Err{std::move(overlay).error()};
    applied = apply_profile(manifest, *overlay);
  }
  if (!applied) return Err{CatalogError::from_manifest(std::move(applied).error())};
  return std::move(*applied);
}

// Both names are checked before the path is built, each with its own error. Only the TOML syntax
// is tested here; the tree goes back to the caller as parsed.
CatalogResult<manifest::TomlValue> read_local_profile(const fs::path& catalog,
                                                      std::string_view adapter,
                                                      std::string_view profile) {
  using Kind = CatalogError::Kind;
  if (!is_safe_entry_name(adapter))
    return Err{CatalogError::with_text(Kind::NotRegistered, std::string(adapter))};
  if (!is_safe_path_component(profile))
    return Err{CatalogError::with_text(Kind::InvalidProfileName, std::string(profile))};
  // Adapter "a" with profile "fast" gives <catalog>/a/profiles/fast.toml.
  fs::path path = catalog / std::string(adapter) / "profiles" / (std::string(profile) + ".toml");
  if (!path_exists(path))
    return Err{CatalogError::with_text(Kind::LocalProfileNotFound, std::string(profile))};
  auto text = read_text_file(path);
  if (!text) return Err{CatalogError::from_io(std::move(text).error())};
  auto tree = manifest::parse_toml(*text);
  // The "profiles/" prefix tells a broken profile from a broken record, as both use CorruptRecord.
  if (!tree)
    return Err{CatalogError::with_text(Kind::CorruptRecord, "profiles/" + std::string(profile))};
  return std::move(*tree);
}

}  // namespace qel::runtime
