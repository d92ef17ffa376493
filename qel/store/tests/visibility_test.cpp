/*
 * Checks the rules that decide whether an endpoint is hidden in a subnet and whether it is synced
 * there, and the files that hold those settings and the detached subnets. The rule tests build a
 * store in memory and ask it directly. The file tests write JSON, load it, and compare the saved
 * text or the loaded members. A file with a value of the wrong kind loads as an empty store, while
 * reading the JSON form directly gives an error message.
 */
#include "qel/store/visibility.hpp"

#include <gtest/gtest.h>

#include "qel/store/attachment.hpp"
#include "testing/scratch_dir.hpp"
#include "qel/store/tests/store_test_files.hpp"

namespace qel::store {
namespace {

using test_support::ScratchDir;
using testing::file_text;
using testing::put_file;

// The overrides on "s" contradict default_hide for both "hid" and "shown", so a test can see which
// of them wins. "plain" has only a sync list.
VisibilityStore sample() {
  VisibilityStore v;
  v.default_hide = {{"hid", true}, {"shown", false}};
  v.overrides["hid"]["s"] = false;
  v.overrides["shown"]["s"] = true;
  v.overrides["shown"]["other"] = false;
  v.sync_subnets["hid"] = {"s"};
  v.sync_subnets["shown"] = {"s"};
  v.sync_subnets["plain"] = {"x"};
  return v;
}

TEST(VisibilityRules, HiddenAndSyncFollowOverridesThenFlagThenDefault) {
  // An override for the exact subnet decides alone; without one, the flag or default_hide can hide
  // the endpoint. Syncing needs both a visible endpoint and the subnet in its list, so "shown" in
  // "s" is listed but not synced.
  const struct {
    const char* endpoint;
    const char* subnet;
    bool hide_new;
    bool hidden;
    bool sync;
  } cases[] = {
      {"hid", "s", true, false, true},       // override false beats flag and default
      {"shown", "s", false, true, false},    // override true, listed but hidden
      {"shown", "t", true, true, false},     // other subnet's override does not count
      {"hid", "t", false, true, false},      // default_hide
      {"shown", "t", false, false, false},   // not listed for t
      {"plain", "x", false, false, true},    // absent from default_hide
      {"plain", "x", true, true, false},     // flag hides
      {"plain", "y", false, false, false},   // list lacks y
      {"nobody", "x", false, false, false},  // no list
  };
  const auto v = sample();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint) + "/" + c.subnet);
    EXPECT_EQ(v.is_hidden(c.endpoint, c.subnet, c.hide_new), c.hidden);
    EXPECT_EQ(v.should_sync(c.endpoint, c.subnet, c.hide_new), c.sync);
  }
}

TEST(VisibilityRules, EnsureSyncListOnlyFillsAMissingList) {
  VisibilityStore v;
  v.set_sync_list("empty", {});
  v.set_sync_list("x", {"X"});
  // An empty list is a choice already made and stays empty. Only "new", which has no list at all,
  // gets {"S"}.
  for (const char* e : {"new", "empty", "x"}) v.ensure_sync_list(e, "S");
  EXPECT_EQ(*v.sync_list("new"), std::vector<std::string>{"S"});
  EXPECT_TRUE(v.sync_list("empty")->empty());
  EXPECT_EQ(*v.sync_list("x"), std::vector<std::string>{"X"});
  // A null pointer tells a missing list from an empty one.
  EXPECT_EQ(v.sync_list("none"), nullptr);
}

TEST(VisibilityFile, ReadsWritesSortedAndRejectsWrongKinds) {
  ScratchDir dir;
  const auto path = dir / "identity" / "visibility.json";
  // Also creates the identity directory. The empty object then shows that saving writes all three
  // keys even with nothing in them.
  put_file(path, "{}");
  ASSERT_TRUE(VisibilityStore::load(path).save(path));
  EXPECT_EQ(file_text(path),
            "{\n  \"default_hide\": {},\n  \"overrides\": {},\n  \"sync_subnets\": {}\n}");

  // Keys come out sorted, c before z and a before b, while a list keeps its order and its repeated
  // "y". The unknown "junk" is dropped.
  put_file(
      path,
      R"({"sync_subnets":{"b":["y","y"],"a":["x"]},"default_hide":{"z":true,"c":false},"junk":1})");
  auto loaded = VisibilityStore::load(path);
  ASSERT_TRUE(loaded.save(path));
  EXPECT_EQ(file_text(path),
            "{\n  \"default_hide\": {\n    \"c\": false,\n    \"z\": true\n  },\n"
            "  \"overrides\": {},\n  \"sync_subnets\": {\n    \"a\": [\n      \"x\"\n    ],\n"
            "    \"b\": [\n      \"y\",\n      \"y\"\n    ]\n  }\n}");

  // The last text has values of the right kind but repeats a key, which is refused as well.
  for (const char* bad :
       {R"({"default_hide":{"a":"yes"}})", R"({"sync_subnets":{"a":[1]}})",
        R"({"overrides":{"a":true}})", R"({"default_hide":{},"default_hide":{}})"}) {
    put_file(path, bad);
    auto v = VisibilityStore::load(path);
    EXPECT_TRUE(v.default_hide.empty() && v.overrides.empty() && v.sync_subnets.empty()) << bad;
  }
}

TEST(AttachmentStore, ReadsASetAndFiltersSubnets) {
  ScratchDir dir;
  // The repeated "b" collapses, so three items give a set of two.
  put_file(dir / "a.json", R"({"detached":["b","a","b"],"other":1})");
  auto store = AttachmentStore::load(dir / "a.json");
  EXPECT_EQ(store.detached.size(), 2u);
  EXPECT_TRUE(store.is_detached("a"));
  EXPECT_FALSE(store.is_detached("c"));
  std::vector<SubnetRecord> records(3);
  records[0].name = "a";
  records[1].name = "c";
  records[2].name = "b";
  // Filters the vector in place: "a" and "b" are detached, which leaves only "c".
  store.retain_attached(records);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "c");

  put_file(dir / "b.json", "{}");
  EXPECT_TRUE(AttachmentStore::load(dir / "b.json").detached.empty());
  put_file(dir / "c.json", R"({"detached":[1]})");
  EXPECT_TRUE(AttachmentStore::load(dir / "c.json").detached.empty());
}

TEST(AttachmentStore, SetFormIsASortedListAndRefusesOtherShapes) {
  AttachmentStore store;
  // Given in the order b, a, so the sorted output comes from the store and not from the input.
  store.detached = {"b", "a"};
  EXPECT_EQ(json::to_text(store), R"({"detached":["a","b"]})");
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"detached":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"detached":[1]})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto read = json::from_text<AttachmentStore>(c.text);
    ASSERT_FALSE(read) << c.text;
    // Looks for the text anywhere in the message, so the reader may put more around it.
    EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
  }
}

}  // namespace
}  // namespace qel::store
