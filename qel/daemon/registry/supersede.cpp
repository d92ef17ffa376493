// The rekey repair: a machine that pairs again under a new key leaves rows of its old key in
// the registries of the subnet; they are found by the label and machine id it introduces itself
// with, and retired.

#include <algorithm>
#include <set>

#include "qel/base/debug_quote.hpp"
#include "qel/base/json.hpp"
#include "qel/base/read_file.hpp"
#include "qel/daemon/registry/registry_host.hpp"

namespace qel::daemon {
namespace fs = std::filesystem;

namespace {

// The old keys, each once, in order of first appearance (endpoint ids ascending, rows in order).
std::vector<std::string> old_keys_of(const net::SubnetRegistry& registry,
                                     const std::string& new_key, const RekeyIntro& intro) {
  std::vector<std::string> keys;
  for (const auto& [endpoint_id, rows] : registry.iter_rows()) {
    for (const net::Instance& row : rows) {
      if (row.node == new_key) continue;
      if (!row.node_label || *row.node_label != intro.label) continue;
      if (!row.machine_id || *row.machine_id != intro.machine_id) continue;
      if (std::find(keys.begin(), keys.end(), row.node) == keys.end()) keys.push_back(row.node);
    }
  }
  return keys;
}

void merge_repair_keys(const fs::path& dir, const std::vector<std::string>& keys) {
  const fs::path file = dir / kRepairEvictFile;
  std::set<std::string> all;
  if (auto text = read_whole_file(file)) {
    if (auto held = json::from_text<std::set<std::string>>(*text)) all = std::move(*held);
  }
  all.insert(keys.begin(), keys.end());
  (void)write_json_atomic(file, json::to_text(all, json::Style::Pretty));
}

}  // namespace

std::vector<RekeyNote> supersede_rekeyed_rows(store::RosterStore& roster, const std::string& subnet,
                                              const std::string& new_key, const RekeyIntro& intro,
                                              const fs::path& dir, Logger& logger,
                                              uint64_t now_ms) {
  auto path = registry_file_path(dir, subnet);
  if (!path) return {};
  auto text = read_whole_file(*path);
  if (!text) return {};
  auto registry = json::from_text<net::SubnetRegistry>(*text);
  if (!registry) return {};

  const std::vector<std::string> old_keys = old_keys_of(*registry, new_key, intro);
  if (old_keys.empty()) return {};

  std::vector<RekeyNote> notes;
  for (const std::string& key : old_keys) {
    roster.add_tombstone(subnet, key, std::to_string(now_ms));
    logger.line("MACHINE_REKEYED:" + line_safe(subnet) + " machine '" + line_safe(intro.label) +
                "' (id " + line_safe(net::short_id(intro.machine_id)) + "\u2026): last seen as " +
                net::short_id(key) + "\u2026, now presents " + net::short_id(new_key) +
                "\u2026 (roster tombstoned \u2014 awareness only, not a block)");
    notes.push_back({intro.label, intro.machine_id, key, new_key});
  }
  registry->remove_rows_where([&](const std::string& node) {
    return std::find(old_keys.begin(), old_keys.end(), node) != old_keys.end();
  });
  (void)write_json_atomic(*path, json::to_text(*registry, json::Style::Pretty));
  merge_repair_keys(dir, old_keys);
  return notes;
}

}  // namespace qel::daemon
