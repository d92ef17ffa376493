/*
 * Turns the results of a sync into plain forms: a serve outcome into debug text, a pull report
 * into a flat list of conflicts.
 */
#include "qel/daemon/sync/sync_outcome.hpp"

#include "qel/base/debug_form.hpp"

namespace qel::daemon {

std::string SyncServeOutcome::debug_form() const {
  // The visitor has one overload for each alternative of the variant, so a new alternative does
  // not compile until it is given a form here.
  struct Form {
    std::string operator()(const Sent& v) const {
      return DebugStruct("Sent")
          .field("bytes", v.bytes)
          .field("refs", v.refs)
          .field("denied", v.denied)
          .finish();
    }
    std::string operator()(const UpToDate& v) const {
      return DebugStruct("UpToDate").field("denied", v.denied).finish();
    }
    std::string operator()(const Failed& v) const {
      return DebugTuple("Failed").item(v.text).finish();
    }
    std::string operator()(const Detached&) const { return "Detached"; }
  };
  return std::visit(Form{}, value);
}

std::vector<std::pair<std::string, std::string>> collect_sync_conflicts(
    const SyncPullReport& report) {
  std::vector<std::pair<std::string, std::string>> out;
  // A merge without conflicts adds nothing, and one with several repeats its branch name in each
  // pair.
  for (const store::MergeOutcome& merge : report.merged)
    for (const std::string& conflict : merge.conflicts) out.emplace_back(merge.branch, conflict);
  return out;
}

}  // namespace qel::daemon
