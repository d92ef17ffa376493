/*
 * Keeps one staged release on disk as a signed record plus artifact bytes, and answers questions
 * about it by reading those files afresh on each call. The stage methods share one order: create
 * the directory, drop the files of the other form, put the artifact in place, then write
 * release.json. staged() goes the other way, from the record to the artifact it needs, and the
 * getters for staged data build on it. The outcome and applied version are separate small files
 * that staging does not touch.
 */
#include "qel/daemon/release/relcache.hpp"

#include <system_error>

#include "qel/base/read_file.hpp"
#include "qel/platform/private_dirs.hpp"
#include "qel/store/atomic_write.hpp"

namespace qel::daemon {
namespace fs = std::filesystem;

namespace {

IoStatus create_dirs(const fs::path& dir) {
  return platform::create_private_dirs(dir);
}

// A failed removal is dropped, and a path that does not exist is no error. The stage methods can
// go on regardless, because staged() looks only at files of the form its record names.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

void remove_tree_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// As the readers below see it: a link there is no file of the cache's.
bool file_present(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// The cache's small records (release.json, the status files) and its artifacts are only ever
// written by the cache or the install step, whole and in place: a link under one of their names
// is not theirs. Nothing is waited on, and a record is read only up to its bound.
constexpr FileReadBound kStatusFileBound{64 * 1024, FileLinks::Refuse};
// The signed record of a release offer, which arrives in one line of at most a mebibyte; room
// for the escapes of its metadata and the pretty printing.
constexpr FileReadBound kReleaseRecordBound{4 * 1024 * 1024, FileLinks::Refuse};

// A missing, oversized, linked or unparsable file comes back as no value, so last_outcome() and
// applied_version() cannot tell a record never written from one that cannot be read.
std::optional<json::Value> read_json_value(const fs::path& path) {
  auto text = read_regular_file(path, kStatusFileBound);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

std::span<const uint8_t> as_bytes(const std::vector<uint8_t>& v) {
  return {v.data(), v.size()};
}

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

IoResult<std::vector<uint8_t>> read_bytes(const fs::path& path) {
  auto text = QEL_TRY(read_regular_file(path, {.links = FileLinks::Refuse}));
  return std::vector<uint8_t>(text.begin(), text.end());
}

IoResult<OpenArtifact> open_for_reading(const fs::path& path) {
  const OpenedFile file = QEL_TRY(open_regular_file(path, FileLinks::Refuse));
  return OpenArtifact{platform::OwnedFd(file.fd), file.size};
}

IoError nothing_staged() {
  return IoError::make(IoKind::NotFound, "no complete staged update");
}

}  // namespace

// "linux/x86_64" becomes "linux_x86_64": with no separator left, the file lands directly in
// artifacts/.
std::string platform_file_stem(std::string_view platform) {
  std::string stem(platform);
  for (char& c : stem) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    if (!keep) c = '_';
  }
  return stem;
}

// The explicit reference return type matters: without it the lambda would return a copy, and the
// caller a reference to a dead string.
const std::string& StagedRelease::metadata_json() const {
  return std::visit([](const auto& r) -> const std::string& { return r.metadata_json; }, record);
}

const std::string& StagedRelease::signature_hex() const {
  return std::visit([](const auto& r) -> const std::string& { return r.signature_hex; }, record);
}

template <class Record>
IoStatus ReleaseCache::write_record(const Record& record) const {
  return store::write_atomic(release_path(), json::to_text(record, json::Style::Pretty));
}

IoStatus ReleaseCache::stage(const SignedRelease& release,
                             std::span<const uint8_t> artifact) const {
  QEL_TRY(create_dirs(dir_));
  // From here until the new record is written, an old set record finds none of its files, so
  // staged() reports nothing rather than a set without artifacts.
  remove_tree_quietly(artifacts_dir());
  remove_quietly(dir_ / "platform.json");
  QEL_TRY(store::write_atomic(single_artifact_path(), as_text(artifact)));
  return write_record(release);
}

// Same order as stage(), but the move uses up artifact_file: if write_record then fails, the
// caller's file is already in the cache.
IoStatus ReleaseCache::stage_file(const SignedRelease& release,
                                  const fs::path& artifact_file) const {
  QEL_TRY(create_dirs(dir_));
  remove_tree_quietly(artifacts_dir());
  remove_quietly(dir_ / "platform.json");
  QEL_TRY(store::move_into_place(artifact_file, single_artifact_path()));
  return write_record(release);
}

IoStatus ReleaseCache::stage_set(
    const SignedUpdateSet& set,
    const std::map<std::string, std::vector<uint8_t>>& artifacts) const {
  QEL_TRY(create_dirs(artifacts_dir()));
  remove_quietly(single_artifact_path());
  remove_quietly(dir_ / "platform.json");
  // An error here returns before the record is written; platforms already written stay on disk and
  // release.json is left as it was.
  for (const auto& [platform, bytes] : artifacts)
    QEL_TRY(store::write_atomic(platform_artifact_path(platform), as_text(as_bytes(bytes))));
  return write_record(set);
}

IoStatus ReleaseCache::stage_set_file(const SignedUpdateSet& set, std::string_view platform,
                                      const fs::path& artifact_file) const {
  QEL_TRY(create_dirs(artifacts_dir()));
  remove_quietly(single_artifact_path());
  remove_quietly(dir_ / "platform.json");
  QEL_TRY(store::move_into_place(artifact_file, platform_artifact_path(platform)));
  return write_record(set);
}

// Both signed forms have the same two fields, so the outer record cannot tell them apart; the
// inner metadata does. A single release's metadata lacks the required `artifacts` key and so fails
// to read as a set. Text that reads as neither is treated as a single release.
std::optional<StagedRelease> ReleaseCache::staged() const {
  auto text = read_regular_file(release_path(), kReleaseRecordBound);
  if (!text) return std::nullopt;
  auto record = json::from_text<SignedRelease>(*text);
  if (!record) return std::nullopt;
  if (auto set = json::from_text<UpdateSetMetadata>(record->metadata_json)) {
    // One present file is enough, whichever platform it is for; an empty map ends as nothing
    // staged.
    for (const auto& [platform, artifact] : set->artifacts) {
      if (file_present(platform_artifact_path(platform)))
        return StagedRelease{SignedUpdateSet{record->metadata_json, record->signature_hex}};
    }
    return std::nullopt;
  }
  if (!file_present(single_artifact_path())) return std::nullopt;
  return StagedRelease{std::move(record).value()};
}

// Parsed without a schema, so the getters below serve both forms through the key names they share.
// Each call reads release.json again, so two getters in a row may describe different releases if a
// stage falls between them.
std::optional<json::Value> ReleaseCache::staged_metadata_value() const {
  auto staged_release = staged();
  if (!staged_release) return std::nullopt;
  auto value = json::parse(staged_release->metadata_json());
  if (!value) return std::nullopt;
  return std::move(value).value();
}

std::optional<uint64_t> ReleaseCache::staged_version() const {
  auto metadata = staged_metadata_value();
  if (!metadata) return std::nullopt;
  const json::Value* version = metadata->find("version");
  // The number 7 is taken; the text "7" gives none.
  if (!version || version->type() != json::Type::UInt) return std::nullopt;
  return version->as_uint();
}

std::optional<std::string> ReleaseCache::staged_channel() const {
  auto metadata = staged_metadata_value();
  if (!metadata) return std::nullopt;
  const json::Value* channel = metadata->find("channel");
  if (!channel || !channel->is_string()) return std::nullopt;
  return channel->as_string();
}

std::optional<std::string> ReleaseCache::staged_product_version() const {
  auto metadata = staged_metadata_value();
  if (!metadata) return std::nullopt;
  const json::Value* product = metadata->find("product_version");
  if (!product || !product->is_string() || product->as_string().empty()) return std::nullopt;
  return product->as_string();
}

IoResult<std::vector<uint8_t>> ReleaseCache::read_artifact() const {
  return read_bytes(single_artifact_path());
}

IoResult<std::vector<uint8_t>> ReleaseCache::read_staged_artifact(std::string_view platform) const {
  auto staged_release = staged();
  if (!staged_release) return Err{nothing_staged()};
  // A set may be staged without a file for this platform; the failure then comes from the read,
  // not from nothing_staged().
  if (staged_release->is_set()) return read_bytes(platform_artifact_path(platform));
  return read_bytes(single_artifact_path());
}

IoResult<OpenArtifact> ReleaseCache::open_artifact() const {
  return open_for_reading(single_artifact_path());
}

IoResult<OpenArtifact> ReleaseCache::open_staged_artifact(std::string_view platform) const {
  auto staged_release = staged();
  if (!staged_release) return Err{nothing_staged()};
  if (staged_release->is_set()) return open_for_reading(platform_artifact_path(platform));
  return open_for_reading(single_artifact_path());
}

// Writers, staged() and readers all go through this, so a platform name maps to the same file for
// each.
fs::path ReleaseCache::platform_artifact_path(std::string_view platform) const {
  return artifacts_dir() / (platform_file_stem(platform) + ".bin");
}

IoStatus ReleaseCache::record_outcome(std::string_view outcome) const {
  QEL_TRY(create_dirs(dir_));
  std::string text;
  json::Writer w(text, json::Style::Compact);
  w.begin_object();
  w.key("outcome");
  w.string(outcome);
  w.end_object();
  return store::write_atomic(dir_ / "last-outcome.json", text);
}

std::optional<std::string> ReleaseCache::last_outcome() const {
  auto value = read_json_value(dir_ / "last-outcome.json");
  if (!value) return std::nullopt;
  const json::Value* outcome = value->find("outcome");
  if (!outcome || !outcome->is_string()) return std::nullopt;
  return outcome->as_string();
}

// No value, not 0, when nothing usable is recorded; the caller has to choose what that means.
std::optional<uint64_t> ReleaseCache::applied_version() const {
  auto value = read_json_value(dir_ / "applied.json");
  if (!value) return std::nullopt;
  const json::Value* version = value->find("version");
  if (!version || version->type() != json::Type::UInt) return std::nullopt;
  return version->as_uint();
}

}  // namespace qel::daemon
