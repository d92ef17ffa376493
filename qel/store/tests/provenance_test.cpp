/*
 * Tests two groups of functions: those that read provenance from a leading HTML comment and use
 * its vector to settle a merge, and those that decide which strings git may be given as branch
 * names, object ids and tree paths. The vector parsed from a header is what the ordering compares,
 * and the merge decision rests on that order. Most checks are tables of literal inputs, and nearly
 * every failure prints the input concerned, so a new rule usually means a new row.
 */
#include "qel/store/provenance.hpp"

#include <gtest/gtest.h>

#include "qel/store/git_names.hpp"

namespace qel::store {
namespace {

TEST(ProvenanceHeader, ParsesOnlyCompleteHeaders) {
  // A valid header needs the closing marker, a source and a routed_at_ms, and no repeated source.
  // A bad vector item is dropped without failing the header: in a:1,b:x,:3,c:2,a:5 the b has no
  // number and :3 no name, and the later a wins, leaving a=5 and c=2. The time may carry a plus
  // sign but not a minus, and 18446744073709551616 is one more than 64 unsigned bits hold.
  const struct {
    const char* line;
    bool valid;
    ProvenanceVector vector;
  } cases[] = {
      {"<!-- qel:source=direct qel:routed_at_ms=5 -->", true, {}},
      {"   <!-- qel:source=llm qel:routed_at_ms=5 qel:vector=t:1 -->  ", true, {{"t", 1}}},
      {"<!-- qel:source=llm qel:routed_at_ms=1 qel:vector=a:1,b:x,:3,c:2,a:5 -->",
       true,
       {{"a", 5}, {"c", 2}}},
      {"<!-- qel:source=llm qel:routed_at_ms=+7 -->", true, {}},
      {"<!--qel:source=llm\u3000qel:routed_at_ms=7-->", true, {}},
      {"<!-- qel:source=direct qel:routed_at_ms=5", false, {}},
      {"<!-- qel:vector=a:1 -->", false, {}},
      {"<!-- qel:source=direct qel:routed_at_ms=-1 -->", false, {}},
      {"<!-- qel:source=direct qel:routed_at_ms=5 qel:source=human -->", false, {}},
      {"<!-- qel:source=llm qel:routed_at_ms=18446744073709551616 -->", false, {}},
  };
  for (const auto& c : cases) {
    auto h = parse_provenance_header(c.line);
    ASSERT_EQ(h.has_value(), c.valid) << c.line;
    // A row that is rightly rejected passes the assertion above with an empty result, so the
    // vector is read only when there is one.
    if (h) EXPECT_EQ(h->vector, c.vector) << c.line;
  }
  // An empty node value is kept as an empty string rather than failing the header, and the node
  // may stand before the source.
  auto node = parse_provenance_header("<!-- qel:node= qel:source=llm qel:routed_at_ms=1 -->");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->node, "");
  EXPECT_EQ(node->source, HeaderSource::Llm);
}

TEST(ProvenanceHeader, FirstLineOnlyAndPeerDefault) {
  // A carriage return before the line feed does not spoil the first line.
  EXPECT_TRUE(read_provenance_header("<!-- qel:source=direct qel:routed_at_ms=5 -->\r\nbody"));
  EXPECT_FALSE(read_provenance_header("title\n<!-- qel:source=direct qel:routed_at_ms=5 -->"));
  EXPECT_FALSE(read_provenance_header(""));
  // Without a header, a peer's text counts as Llm while local text counts as Direct.
  const auto peer = peer_provenance_header("no header");
  EXPECT_EQ(peer.source, HeaderSource::Llm);
  EXPECT_TRUE(peer.vector.empty());
  EXPECT_EQ(local_default_header().source, HeaderSource::Direct);
}

TEST(ProvenanceVectors, OrderAndDecision) {
  // A missing key is not the same as a zero: {a:1} against {a:1, b:0} puts the second ahead. With
  // {a:2} against {a:1, b:1} each side has something the other lacks, so they are concurrent.
  // Equal vectors, even two empty ones, still give Conflict.
  const struct {
    ProvenanceVector a, b;
    VectorOrder order;
    MergeDecision decision;  // a as the peer's vector, b as the local one
  } cases[] = {
      {{{"a", 1}}, {{"a", 1}}, VectorOrder::Equal, MergeDecision::Conflict},
      {{{"a", 2}}, {{"a", 1}}, VectorOrder::FirstAhead, MergeDecision::Take},
      {{{"a", 1}}, {{"a", 1}, {"b", 0}}, VectorOrder::SecondAhead, MergeDecision::Keep},
      {{{"a", 2}}, {{"a", 1}, {"b", 1}}, VectorOrder::Concurrent, MergeDecision::Conflict},
      {{}, {}, VectorOrder::Equal, MergeDecision::Conflict},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_vectors(c.a, c.b), c.order);
    ProvenanceHeader peer{HeaderSource::Llm, 0, std::nullopt, c.a};
    ProvenanceHeader local{HeaderSource::Direct, 0, std::nullopt, c.b};
    // The local header comes first here, while compare_vectors above gets the peer's vector first.
    // Swapping the arguments would turn Take into Keep.
    EXPECT_EQ(merge_decision(local, peer), c.decision);
    EXPECT_EQ(merge_decision(std::nullopt, peer), MergeDecision::Take);
  }
}

TEST(GitNames, BranchesIdsAndPaths) {
  for (const char* ok : {"a-notes", "p-x/y", "a-\xe6\xbc\xa2"})
    EXPECT_TRUE(is_valid_branch_name(ok)) << ok;
  for (const char* bad : {"", "-x", "a..b", "a/.b", "a.lock", "a b", "a:b", "a~1", "a^", "a\\b",
                          "a@{1}", "@", "a/", "a.", "a//b", "a\x01"})
    EXPECT_FALSE(is_valid_branch_name(bad)) << bad;
  // Only 40 or 64 lowercase hex digits pass, so symbolic names and option-like strings are
  // refused.
  EXPECT_TRUE(is_full_object_id(std::string(40, 'a')));
  EXPECT_TRUE(is_full_object_id(std::string(64, '0')));
  for (const std::string bad :
       {std::string(39, 'a'), std::string(40, 'A'), std::string("HEAD"), std::string("--output=x")})
    EXPECT_FALSE(is_full_object_id(bad)) << bad;
  // Only a whole component named .git is refused, in either case, so .gitx passes.
  for (const char* ok : {"notes.md", "a/b/c.md", ".conflicts/x.md", "\xc3\xa9 t.md", ".gitx"})
    EXPECT_TRUE(is_safe_tree_path(ok)) << ok;
  // The explicit length keeps the NUL byte inside the string; without it the literal would end
  // early and test plain "a".
  for (const std::string bad :
       {std::string(""), std::string("../x"), std::string("a/../b"), std::string("./a"),
        std::string("a//b"), std::string("/abs"), std::string("a\\b"), std::string("c:x"),
        std::string(".git/config"), std::string("sub/.GIT/hooks"), std::string("a\0b", 3),
        std::string("a/")})
    EXPECT_FALSE(is_safe_tree_path(bad)) << bad;
  // A component as long as a file name may be passes; one byte more could never be made.
  EXPECT_TRUE(is_safe_tree_path("d/" + std::string(255, 'n')));
  EXPECT_FALSE(is_safe_tree_path("d/" + std::string(256, 'n')));
  // The length limit holds for directory components too, not just for the last one.
  EXPECT_FALSE(is_safe_tree_path(std::string(300, 'n') + "/f.md"));
}

}  // namespace
}  // namespace qel::store
