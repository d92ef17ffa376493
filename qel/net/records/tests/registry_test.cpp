// The subnet registry: merges by strictly newer epoch, one node per endpoint id when checked,
// hidden endpoints skipped, rows removed by node; and its stored JSON form.
#include "qel/net/records/registry.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "qel/net/testing/record_cases.hpp"

namespace qel::net {
namespace {

using testing::ErrorCase;
using testing::expect_errors;

Instance row(std::string node, uint64_t epoch, std::string resources = "") {
  Instance r;
  r.node = std::move(node);
  r.epoch = epoch;
  // An empty string stands for "not given". The field then stays unset, and the written JSON has
  // no `resources` key.
  if (!resources.empty()) r.resources = std::move(resources);
  return r;
}

// "ep node@epoch" per row in iteration order, then "node=label@epoch" per label.
std::string dump(const SubnetRegistry& reg) {
  std::ostringstream out;
  for (const auto& [ep, rows] : reg.iter_rows())
    for (const Instance& r : rows) out << ep << " " << r.node << "@" << r.epoch << ";";
  for (const auto& [node, label] : reg.node_labels)
    out << node << "=" << label.label << "@" << label.epoch << ";";
  return out.str();
}

// Stands in for the visibility rules that apply_update consults. It notes each question as
// "endpoint|subnet|new-hidden" or "endpoint|subnet|new-shown", so a test can check what was passed
// on as well as how the answer was used.
struct FakeVisibility {
  std::set<std::string> hidden;
  // Mutable because is_hidden is const but still has to note the question.
  mutable std::vector<std::string> asked;
  bool is_hidden(std::string_view endpoint, std::string_view subnet, bool hide_new) const {
    asked.push_back(std::string(endpoint) + "|" + std::string(subnet) + "|" +
                    (hide_new ? "new-hidden" : "new-shown"));
    // The answer depends on the endpoint alone; the subnet and hide_new are noted but have no
    // effect on it.
    return hidden.count(std::string(endpoint)) > 0;
  }
};

const char* outcome_name(UpsertOutcome o) {
  // There is no default case, so compilers that check switches over enums can point out an outcome
  // added later.
  switch (o) {
    case UpsertOutcome::Inserted:
      return "Inserted";
    case UpsertOutcome::Updated:
      return "Updated";
    case UpsertOutcome::Stale:
      return "Stale";
    case UpsertOutcome::Skipped:
      return "Skipped";
  }
  return "?";
}

// Folds outcome and error into one string, so the table needs a single expected column for both.
std::string shown(const UpsertResult& r) {
  return r.ok() ? outcome_name(*r) : r.error().to_string();
}

TEST(SubnetRegistryMerge, Table) {
  enum class Op { IfNewer, Checked, Apply, Label };
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, uint64_t>> start;  // ep, node, epoch
    Op op;
    // For Op::Label this column and the next hold a node and its label; for the other operations
    // they hold an endpoint id and a node.
    std::string ep_or_node;
    std::string node_or_label;
    uint64_t epoch;
    std::string expected;
    std::string after;
  };
  // The checked form looks for other nodes under the same id and refuses the row if it finds one,
  // whatever the epoch. With A, B and C present, B offered at epoch 9 is refused although it is
  // newer than B's own row; the error names A and C but not B, and B stays at 1. The unchecked
  // form would simply append or replace.
  const Case cases[] = {
      {"new id inserted", {}, Op::IfNewer, "e", "A", 1, "Inserted", "e A@1;"},
      {"newer epoch replaces", {{"e", "A", 1}}, Op::IfNewer, "e", "A", 2, "Updated", "e A@2;"},
      {"equal epoch is stale", {{"e", "A", 2}}, Op::IfNewer, "e", "A", 2, "Stale", "e A@2;"},
      {"older epoch is stale", {{"e", "A", 5}}, Op::IfNewer, "e", "A", 4, "Stale", "e A@5;"},
      {"max epoch never replaced",
       {{"e", "A", UINT64_MAX}},
       Op::IfNewer,
       "e",
       "A",
       UINT64_MAX,
       "Stale",
       "e A@18446744073709551615;"},
      {"second node appended",
       {{"e", "A", 9}},
       Op::IfNewer,
       "e",
       "B",
       1,
       "Inserted",
       "e A@9;e B@1;"},
      {"replaced row keeps its place",
       {{"e", "A", 1}, {"e", "B", 1}},
       Op::IfNewer,
       "e",
       "A",
       3,
       "Updated",
       "e A@3;e B@1;"},
      {"ids iterate in byte order",
       {{"b", "A", 1}},
       Op::IfNewer,
       "B",
       "A",
       1,
       "Inserted",
       "B A@1;b A@1;"},
      {"checked: alone is fine", {{"e", "A", 1}}, Op::Checked, "e", "A", 2, "Updated", "e A@2;"},
      {"checked: not newer is stale, not an error",
       {{"e", "A", 3}},
       Op::Checked,
       "e",
       "A",
       3,
       "Stale",
       "e A@3;"},
      {"checked: other node collides",
       {{"e", "A", 1}},
       Op::Checked,
       "e",
       "B",
       9,
       "endpoint id 'e' already exists in this subnet on node(s): A",
       "e A@1;"},
      {"checked: own row beside others still collides",
       {{"e", "A", 1}, {"e", "B", 1}, {"e", "C", 1}},
       Op::Checked,
       "e",
       "B",
       9,
       "endpoint id 'e' already exists in this subnet on node(s): A, C",
       "e A@1;e B@1;e C@1;"},
      {"apply: visible and new", {}, Op::Apply, "e", "A", 1, "Inserted", "e A@1;"},
      {"apply: hidden skips and keeps rows",
       {{"hidden", "A", 1}},
       Op::Apply,
       "hidden",
       "A",
       7,
       "Skipped",
       "hidden A@1;"},
      {"apply: collision reported",
       {{"e", "B", 1}},
       Op::Apply,
       "e",
       "A",
       7,
       "endpoint id 'e' already exists in this subnet on node(s): B",
       "e B@1;"},
      {"label inserted", {}, Op::Label, "N", "one", 1, "Inserted", "N=one@1;"},
  };
  for (const Case& c : cases) {
    SubnetRegistry reg;
    // The start rows go in through the unchecked form, since several cases need one id held by
    // more than one node, which upsert_checked would refuse.
    for (const auto& [ep, node, epoch] : c.start) reg.upsert_if_newer(ep, row(node, epoch));
    // Only the id "hidden" is hidden, so the other apply cases go on to the collision check.
    FakeVisibility vis{{"hidden"}};
    std::string got;
    switch (c.op) {
      case Op::IfNewer:
        got = outcome_name(reg.upsert_if_newer(c.ep_or_node, row(c.node_or_label, c.epoch)));
        break;
      case Op::Checked:
        got = shown(reg.upsert_checked(c.ep_or_node, row(c.node_or_label, c.epoch)));
        break;
      case Op::Apply:
        got =
            shown(reg.apply_update(vis, "lab", true, c.ep_or_node, row(c.node_or_label, c.epoch)));
        // The question is asked exactly once, with subnet and flag passed through unchanged,
        // whether the row is then inserted, skipped or refused.
        EXPECT_EQ(vis.asked, std::vector<std::string>{c.ep_or_node + "|lab|new-hidden"});
        break;
      case Op::Label:
        got = outcome_name(reg.set_label_if_newer(c.ep_or_node, c.node_or_label, c.epoch));
        break;
    }
    EXPECT_EQ(got, c.expected) << c.name;
    // The registry is compared after failures too, because a stale, skipped or refused row must
    // leave it as it was.
    EXPECT_EQ(dump(reg), c.after) << c.name;
  }
}

TEST(SubnetRegistryMerge, LabelsByStrictlyNewerEpoch) {
  SubnetRegistry reg;
  EXPECT_EQ(reg.set_label_if_newer("N", "first", 5), UpsertOutcome::Inserted);
  EXPECT_EQ(reg.set_label_if_newer("N", "older", 4), UpsertOutcome::Stale);
  // Equal epochs keep the label already there, even though the text differs. With 5 stored, both 4
  // and 5 are stale and 6 is the first to win.
  EXPECT_EQ(reg.set_label_if_newer("N", "same", 5), UpsertOutcome::Stale);
  EXPECT_EQ(dump(reg), "N=first@5;");
  EXPECT_EQ(reg.set_label_if_newer("N", "second", 6), UpsertOutcome::Updated);
  EXPECT_EQ(dump(reg), "N=second@6;");
}

TEST(SubnetRegistryMerge, AnUpdateReplacesTheWholeRow) {
  SubnetRegistry reg;
  Instance full = row("A", 1, "8 cores");
  full.shell_adapters = {"pwsh"};
  full.node_label = "desk";
  reg.upsert_if_newer("e", full);
  Instance same_epoch = row("A", 1, "other");
  // Only the epoch decides. The differing resources are not looked at, and the stored row keeps "8
  // cores".
  EXPECT_EQ(reg.upsert_if_newer("e", same_epoch), UpsertOutcome::Stale);
  EXPECT_EQ(reg.rows_for("e")[0], full);
  Instance bare = row("A", 2);
  EXPECT_EQ(reg.upsert_if_newer("e", bare), UpsertOutcome::Updated);
  EXPECT_EQ(reg.rows_for("e")[0], bare);  // absent optionals are gone too
}

// Ids without rows are cleaned up in the same pass that removes rows, while node labels are left
// alone.
TEST(SubnetRegistryRemove, RemovesRowsByNodeAndEmptyIds) {
  SubnetRegistry reg;
  reg.upsert_if_newer("a", row("A", 1));
  reg.upsert_if_newer("a", row("B", 1));
  reg.upsert_if_newer("b", row("B", 1));
  reg.upsert_if_newer("c", row("C", 1));
  // Indexing the map creates the id with no rows, a state the upsert calls never leave behind in
  // these tests.
  reg.by_id["empty"];  // as a registry read from JSON may hold
  reg.set_label_if_newer("B", "bee", 1);

  std::vector<std::string> asked;
  size_t removed = reg.remove_rows_where([&](const std::string& node) {
    asked.push_back(node);
    return node == "B";
  });
  EXPECT_EQ(removed, 2u);
  // The predicate runs once per row and not once per distinct node, so B is asked about twice. The
  // order follows the ids, then the rows within each id.
  EXPECT_EQ(asked, (std::vector<std::string>{"A", "B", "B", "C"}));
  // Id "b" held just one row, B's, so the id goes with it. Id "a" keeps its row for A.
  EXPECT_EQ(dump(reg), "a A@1;c C@1;B=bee@1;");  // labels stay

  reg.by_id["empty"];
  // Empty ids are dropped even if no row matches. The result is still 0, as it counts rows and not
  // ids.
  EXPECT_EQ(reg.remove_rows_where([](const std::string&) { return false; }), 0u);
  EXPECT_EQ(reg.by_id.count("empty"), 0u);
  SubnetRegistry none;
  EXPECT_EQ(none.remove_rows_where([](const std::string&) { return true; }), 0u);
}

TEST(SubnetRegistryRead, RowsForCreatesNothing) {
  SubnetRegistry reg;
  // Looking up an unknown id gives an empty result and must not add the id, as indexing by_id
  // would.
  EXPECT_TRUE(reg.rows_for("nobody").empty());
  EXPECT_TRUE(reg.iter_rows().empty());
}

TEST(SubnetRegistryRead, StatusAndShortId) {
  EXPECT_TRUE(is_online(Status::Active));
  EXPECT_TRUE(is_online(Status::Dormant));
  EXPECT_TRUE(is_online(Status::Suspended));
  // Offline is the one status of the four that does not count as online.
  EXPECT_FALSE(is_online(Status::Offline));
  struct Case {
    const char* id;
    const char* expected;
  };
  // The cut is at 8 characters, not 8 bytes. Nine two-byte characters are shortened to eight,
  // which is 16 bytes, and a four-byte character counts as one, leaving room for seven digits.
  // Shorter ids come back whole. The last literal is split so that the digits are not read as part
  // of the hex escape before them.
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "01234567"},
      {"abc", "abc"},
      {"", ""},
      {"12345678", "12345678"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"\xf0\x9f\x98\x80"
       "1234567890",
       "\xf0\x9f\x98\x80"
       "1234567"},
  };
  for (const Case& c : cases) EXPECT_EQ(short_id(c.id), c.expected) << c.id;
}

TEST(SubnetRegistryJson, WrittenForms) {
  // Both maps are written even when empty, although the reader accepts a registry without them.
  EXPECT_EQ(json::to_text(SubnetRegistry{}), R"({"by_id":{},"node_labels":{}})");
  // Fields that were never set are left out, so a bare row has just its three required keys.
  EXPECT_EQ(json::to_text(row("A", 3)), R"({"node":"A","status":"Active","epoch":3})");

  Instance full = row("A", UINT64_MAX, "r");
  full.status = Status::Offline;
  // A time of 0 that has been set is not the same as no time, and it must appear in the text.
  full.last_active_ms = 0;
  full.shell_adapters = {"x", "y"};
  full.node_label = "l";
  full.machine_id = "m";
  full.endpoint_type = "agent";
  const std::string full_text =
      R"({"node":"A","status":"Offline","epoch":18446744073709551615,"resources":"r",)"
      R"("last_active_ms":0,"shell_adapters":["x","y"],"node_label":"l","machine_id":"m",)"
      R"("endpoint_type":"agent"})";
  testing::expect_round_trip(full, full_text);

  SubnetRegistry reg;
  // Added before "a" on purpose: the pretty text below must still begin with "a", because ids are
  // written in sorted order.
  reg.upsert_if_newer("z", row("B", 1));
  reg.upsert_if_newer("a", full);
  reg.set_label_if_newer("B", "bee", 2);
  std::string pretty = json::to_text(reg, json::Style::Pretty);
  // These 30 characters fix the layout: two spaces for each level, with the first row opening on a
  // new line.
  EXPECT_EQ(pretty.substr(0, 30), "{\n  \"by_id\": {\n    \"a\": [\n    ");
  auto back = json::from_text<SubnetRegistry>(pretty);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, reg);
}

TEST(SubnetRegistryJson, ReaderErrors) {
  // Just `node`, `status` and `epoch` are required. A null is fine for `resources`, which then
  // counts as not given, but not for `shell_adapters`, which must be a sequence if it is there. In
  // the array form trailing optional fields may be missing, so 3 or 5 elements read, while 2 are
  // too few and 10 are more than the 9 fields.
  const ErrorCase instance_cases[] = {
      {R"({"node":"A","status":"Active","epoch":1})", "ok"},
      {R"({"node":"A","status":"Active","epoch":1,"resources":null,"x":[]})", "ok"},
      {R"({"status":"Active","epoch":1})", "missing field `node`"},
      {R"({"node":"A","epoch":1})", "missing field `status`"},
      {R"({"node":"A","status":"Active"})", "missing field `epoch`"},
      {R"({"node":"A","node":"B","status":"Active","epoch":1})", "duplicate field `node`"},
      {R"({"node":"A","status":"active","epoch":1})",
       "unknown variant `active`, expected one of `Active`, `Dormant`, `Suspended`, `Offline`"},
      {R"({"node":"A","status":"Active","epoch":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"node":"A","status":"Active","epoch":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"node":"A","status":"Active","epoch":1,"shell_adapters":null})",
       "invalid type: null, expected a sequence"},
      {R"(["A","Active",1])", "ok"},
      {R"(["A","Active",1,null,5])", "ok"},
      {R"(["A","Active"])", "invalid length 2, expected struct Instance with 9 elements"},
      {R"(["A","Active",1,null,null,[],null,null,null,0])",
       "invalid length 10, expected fewer elements in array"},
      {R"("A")", "invalid type: string \"A\", expected struct Instance"},
  };
  expect_errors<Instance>(instance_cases);

  const ErrorCase label_cases[] = {
      {R"({"label":"l","epoch":1,"x":1})", "ok"},
      {R"({"label":"l"})", "missing field `epoch`"},
      {R"({"label":"l","label":"m","epoch":1})", "duplicate field `label`"},
      {R"(["l"])", "invalid length 1, expected struct NodeLabel with 2 elements"},
  };
  expect_errors<NodeLabel>(label_cases);

  // A repeated field of the registry itself is an error, but a repeated key inside one of its maps
  // is not. The last two cases show that a repeat does not excuse a bad entry: the first "e" holds
  // a row without `status`, and reading fails there even though a later "e" is valid.
  const ErrorCase registry_cases[] = {
      {R"({})", "ok"},
      {R"([])", "ok"},
      {R"([{}])", "ok"},
      {R"({"by_id":{"e":[]},"by_id":{}})", "duplicate field `by_id`"},
      {R"({"node_labels":{},"node_labels":{}})", "duplicate field `node_labels`"},
      {R"({"node_labels":{"n":{"label":"a","epoch":1},"n":{"label":"b","epoch":2}}})", "ok"},
      {R"({"by_id":{"e":[],"f":[],"e":[]}})", "ok"},
      {R"({"by_id":{"e":[{"node":"A","epoch":1}]}})", "missing field `status`"},
      {R"({"by_id":{"e":[{"node":"A","epoch":1}],"e":[]}})", "missing field `status`"},
  };
  expect_errors<SubnetRegistry>(registry_cases);
  auto later = json::from_text<SubnetRegistry>(
      R"({"node_labels":{"n":{"label":"a","epoch":1},"n":{"label":"b","epoch":2}}})");
  // Of two entries under one key the later in the text is kept, so "a" gives way to "b".
  EXPECT_EQ(later->node_labels.at("n").label, "b");
}

}  // namespace
}  // namespace qel::net
