/*
 * Manages the list of subnets and their seeds as an in-memory value with file-backed load and
 * save. Lookups and changes work on the vector alone, so a change reaches the disk only through
 * save, or through update, which wraps the cycle in the store's lock. Names serve as keys: both
 * ways of adding a record refuse one that is already present.
 */
#include "qel/store/subnet.hpp"

#include <chrono>
#include <limits>

#include "qel/base/crypto.hpp"
#include "qel/base/hex.hpp"
#include "qel/store/json_store_file.hpp"

namespace qel::store {
namespace {

// Drawn like a fresh node secret (32 bytes) and cut to the seed length.
std::string fresh_seed_hex() {
  std::array<uint8_t, 32> raw{};
  fill_random(raw);
  return to_hex(std::span<const uint8_t>(raw.data(), kSeedLen));
}

std::string creation_time_text() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch is recorded as "0" instead of a negative number.
  return std::to_string(secs < 0 ? 0 : secs);
}

SubnetError io_error(const IoError& e) {
  return SubnetError::io(e.message);
}

}  // namespace

std::optional<SubnetSeed> SubnetRecord::seed_bytes() const {
  return from_hex_exact<kSeedLen>(seed_hex);
}

std::string SubnetError::to_string() const {
  switch (kind) {
    case Kind::Exists:
      return "subnet already exists: " + detail;
    case Kind::NotFound:
      return "subnet not found: " + detail;
    case Kind::EpochOverflow:
      return "subnet epoch cannot grow any further: " + detail;
    case Kind::Io:
      return "subnet store io: " + detail;
  }
  return detail;
}

SubnetStore SubnetStore::load(const std::filesystem::path& path) {
  return load_json_store<SubnetStore>(path);
}

// Takes no lock itself, so a separate load and save can overwrite what another process stored in
// between.
Status<SubnetError> SubnetStore::save(const std::filesystem::path& path) const {
  auto saved = save_store_text(path, store_text(*this));
  if (!saved) return Err{io_error(saved.error())};
  return {};
}

Status<SubnetError> SubnetStore::update(const std::filesystem::path& path,
                                        const std::function<bool(SubnetStore&)>& change) {
  // The lock is taken before loading, so the change works on the latest saved state, and it stays
  // in scope through the save. A change that returns false leaves the file alone and still counts
  // as success.
  auto lock = lock_store(path);
  if (!lock) return Err{io_error(lock.error())};
  SubnetStore store = load(path);
  if (!change(store)) return {};
  return store.save(path);
}

// A new subnet starts at epoch 1 with a random seed. The returned pointer goes into the vector, so
// a later push_back may leave it dangling.
Result<SubnetRecord*, SubnetError> SubnetStore::create(std::string_view name) {
  if (get(name)) return Err{SubnetError{SubnetError::Kind::Exists, std::string(name)}};
  subnets.push_back(SubnetRecord{std::string(name), fresh_seed_hex(), 1, std::nullopt, std::nullopt,
                                 creation_time_text(), false});
  return &subnets.back();
}

Result<SubnetRecord*, SubnetError> SubnetStore::add_with_seed(std::string_view name,
                                                              const SubnetSeed& seed,
                                                              uint64_t epoch) {
  if (get(name)) return Err{SubnetError{SubnetError::Kind::Exists, std::string(name)}};
  subnets.push_back(SubnetRecord{std::string(name), to_hex(seed), epoch, std::nullopt, std::nullopt,
                                 creation_time_text(), false});
  return &subnets.back();
}

Result<SubnetRecord*, SubnetError> SubnetStore::rotate_seed(std::string_view name) {
  SubnetRecord* record = get(name);
  if (!record) return Err{SubnetError{SubnetError::Kind::NotFound, std::string(name)}};
  if (record->epoch == std::numeric_limits<uint64_t>::max())
    return Err{SubnetError{SubnetError::Kind::EpochOverflow, std::string(name)}};
  // One earlier seed is kept: rotating seed B at epoch 2, with A as the previous one, gives a
  // fresh seed at epoch 3 with B as previous, and A is dropped.
  record->prev_seed_hex = std::exchange(record->seed_hex, fresh_seed_hex());
  record->epoch += 1;
  return record;
}

// A linear scan in which the first match wins, should a loaded list hold the same name twice.
const SubnetRecord* SubnetStore::get(std::string_view name) const {
  for (const auto& r : subnets)
    if (r.name == name) return &r;
  return nullptr;
}

SubnetRecord* SubnetStore::get(std::string_view name) {
  for (auto& r : subnets)
    if (r.name == name) return &r;
  return nullptr;
}

}  // namespace qel::store
