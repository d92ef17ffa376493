/*
 * Pulls batches of feed records until the stream ends, splits each batch into labels and rows, and
 * passes both to the registry host under the sender's id. Applying rows also yields the endpoints
 * that moved away, and shift_sessions() rests the local sessions of those names.
 * registry_feed_handler() wraps this loop for the dispatcher and turns its result into an outcome.
 */
#include "qel/daemon/inbound/registry_feed.hpp"

#include <filesystem>
#include <variant>
#include <vector>

#include "qel/base/debug_quote.hpp"
#include "qel/daemon/registry/registry_membership.hpp"
#include "qel/net/records/replicate.hpp"
#include "qel/store/session_dir.hpp"

namespace qel::daemon {
namespace {

// Shifts the local session of each endpoint that became active elsewhere.
void shift_sessions(const std::vector<std::string>& shifted, const std::filesystem::path& owlery,
                    RestStates& rest, Logger& logger) {
  for (const std::string& endpoint : shifted) {
    // Must come before the name is made part of a path.
    if (!store::check_session_name(endpoint).ok()) continue;
    std::error_code ec;
    // With the error code overload a failed lookup does not throw; it counts as no session here.
    if (!std::filesystem::exists(store::session_info_path(owlery, endpoint), ec)) continue;
    auto result = rest.apply_rest_event(endpoint, RestEvent::Shift, 0, std::nullopt);
    if (!result.ok())
      logger.line("REST_SHIFT_FAIL:" + line_safe(endpoint) + ":" + line_safe(result.error()));
  }
}

}  // namespace

IoResult<std::string> serve_registry_feed(InboundStream& stream, const std::string& remote,
                                          const store::DataHome& home, RegistryHost& registry,
                                          RestStates& rest, Logger& logger) {
  const RegistryMembership membership =
      RegistryMembership::load_from(home.subnet_path(), home.roster_path());
  uint64_t count = 0;
  for (;;) {
    // No deadline is passed, so a silent peer keeps the feed waiting unless the stream has an idle
    // bound.
    auto batch = QEL_TRY(stream.next_batch<net::RegistryFeedRecord>());
    if (!batch) break;
    std::vector<net::NodeLabelUpdate> labels;
    std::vector<net::RegistryUpdate> updates;
    for (net::RegistryFeedRecord& record : *batch) {
      if (auto* label = std::get_if<net::NodeLabelUpdate>(&record.value)) {
        labels.push_back(std::move(*label));
      } else {
        // Assumes that a record which is no label is a row; a third alternative in the variant
        // would make std::get throw.
        updates.push_back(std::get<net::RegistryUpdate>(std::move(record.value)));
      }
    }
    if (!labels.empty()) count += registry.apply_label_updates(remote, labels, membership).size();
    if (!updates.empty()) {
      auto [outcomes, shifted] = registry.apply_updates_noting_shifts(remote, updates, membership);
      count += outcomes.size();
      shift_sessions(shifted, home.owlery_dir(), rest, logger);
    }
  }
  return "registry feed: " + std::to_string(count) + " record(s)";
}

// The lambda shares ownership of the rest states, so they live as long as the handler.
InboundHandler registry_feed_handler(std::shared_ptr<RestStates> rest) {
  return [rest = std::move(rest)](InboundCall& call) {
    if (!call.registry) return DispatchOutcome::failed("no registry host");
    auto summary = serve_registry_feed(call.stream, call.remote, call.home, *call.registry, *rest,
                                       call.logger);
    if (!summary.ok()) return DispatchOutcome::failed(summary.error().message);
    return DispatchOutcome::served(std::move(*summary));
  };
}

}  // namespace qel::daemon
