/*
 * Checks the envelope in both directions: exact rendered text, rendered text parsed back, and
 * hand-written text that render_event would not produce. The parse table fixes how lenient the
 * parser is, which matters because malformed attributes are dropped silently while a malformed
 * envelope gives none.
 */
#include "qel/identity/event.hpp"

#include <gtest/gtest.h>

namespace qel::identity {
namespace {

// Each case is rendered, compared with its literal text, then parsed back. The ampersand case pins
// the escape order: the value "&lt;" must render as "&amp;lt;", which a later pass over '&' could
// not tell from an escaped "<".
TEST(EventEnvelope, RendersTheEscapingCases) {
  const struct {
    const char* what;
    std::string kind;
    std::vector<EventAttr> attrs;
    std::string body;
    std::string rendered;
  } cases[] = {
      {"notify with quote and angle",
       "notify",
       {{"from", "a\"b"}, {"subnet", "x<y"}, {"notif", "n:1"}},
       "one\r\ntwo",
       R"(<EVENT type="notify" from="a&quot;b" subnet="x&lt;y" notif="n:1">one<br>two</EVENT>)"},
      {"body holding <br>", "msg", {}, "<br>", R"(<EVENT type="msg">&lt;br&gt;</EVENT>)"},
      {"ampersand before entities",
       "k&",
       {{"v", "&lt;"}},
       "&amp;",
       R"(<EVENT type="k&amp;" v="&amp;lt;">&amp;amp;</EVENT>)"},
      {"lone CR and LF", "msg", {}, "a\rb\nc\r\n", R"(<EVENT type="msg">a<br>b<br>c<br></EVENT>)"},
      {"empty everything",
       "",
       {},
       "",
       R"(<EVENT type="">)"
       "</EVENT>"},
      {"keys as given, unicode kept",
       "drive",
       {{"drive-type", "ドライブ"}},
       "é",
       R"(<EVENT type="drive" drive-type="ドライブ">é</EVENT>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = render_event(c.kind, c.attrs, c.body);
    EXPECT_EQ(text, c.rendered);
    // The one-line promise, checked apart from the literal so that it also holds for cases added
    // later.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    auto parsed = parse_event(text);
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->kind, c.kind);
    // The parser keeps the kind as an ordinary attribute, and the renderer writes it first.
    std::vector<EventAttr> expected_attrs = {{"type", c.kind}};
    expected_attrs.insert(expected_attrs.end(), c.attrs.begin(), c.attrs.end());
    EXPECT_EQ(parsed->attrs, expected_attrs);
    // The body does not come back byte for byte: CRLF and lone CR both return as LF, so
    // "a\rb\nc\r\n" is expected as "a\nb\nc\n". Pairs are replaced before single CRs, or each pair
    // would count as two line ends.
    std::string expected_body = c.body;
    for (size_t at; (at = expected_body.find("\r\n")) != std::string::npos;) {
      expected_body.replace(at, 2, "\n");
    }
    for (char& ch : expected_body) {
      if (ch == '\r') ch = '\n';
    }
    EXPECT_EQ(parsed->body, expected_body);
  }
}

// The sender's name is escaped like any other attribute value, so a quote in it cannot end the
// attribute early.
TEST(EventEnvelope, MsgEventFillsItsTemplate) {
  EXPECT_EQ(render_msg_event("bob\"", "hi\nthere"),
            R"(<EVENT type="msg" from="bob&quot;">hi<br>there</EVENT>)");
  EXPECT_EQ(parse_event(render_msg_event("bob", "x"))->from(), "bob");
}

// Rejected texts come back as none; the accepted ones show what is tolerated. In the last case the
// header stops at the first '>', leaving `type="a` unfinished: the attribute is dropped, there is
// no kind, and the rest of the value, `b">x`, becomes the body.
TEST(EventEnvelope, ParseTable) {
  const struct {
    const char* what;
    std::string text;
    bool parses;
    std::optional<std::string> kind;
    std::vector<EventAttr> attrs;
    std::string body;
  } cases[] = {
      {"white space around",
       " \r\n<EVENT type=\"a\">b</EVENT>\n\t",
       true,
       "a",
       {{"type", "a"}},
       "b"},
      {"text after the close", "<EVENT type=\"a\">b</EVENT>x", false, {}, {}, ""},
      {"hyphen after <EVENT", "<EVENT-x type=\"a\">b</EVENT>", false, {}, {}, ""},
      {"no attributes", "<EVENT>body</EVENT>", true, std::nullopt, {}, "body"},
      {"any character after <EVENT",
       "<EVENTS x=\"1\">b</EVENT>",
       true,
       std::nullopt,
       {{"x", "1"}},
       "b"},
      {"no close", "<EVENT type=\"a\">b", false, {}, {}, ""},
      {"no >", "<EVENT type=\"a\"", false, {}, {}, ""},
      {"no <EVENT", "EVENT type=\"a\">b</EVENT>", false, {}, {}, ""},
      {"two types: first wins, both kept",
       "<EVENT type=\"a\" type=\"b\">x</EVENT>",
       true,
       "a",
       {{"type", "a"}, {"type", "b"}},
       "x"},
      {"second value unfinished",
       "<EVENT type=\"a\" from=\"b>x</EVENT>",
       true,
       "a",
       {{"type", "a"}},
       "x"},
      {"space before = drops the attribute",
       "<EVENT type=\"a\" from =\"b\">x</EVENT>",
       true,
       "a",
       {{"type", "a"}},
       "x"},
      {"bare word ignored",
       "<EVENT type=\"a\" junk from=\"b\">x</EVENT>",
       true,
       "a",
       {{"type", "a"}, {"from", "b"}},
       "x"},
      {"bare word glued before key",
       "<EVENT type=\"a\"junk=\"b\">x</EVENT>",
       true,
       "a",
       {{"type", "a"}, {"junk", "b"}},
       "x"},
      {"tab separates",
       "<EVENT\ttype=\"a\"\tfrom=\"b\">x</EVENT>",
       true,
       "a",
       {{"type", "a"}, {"from", "b"}},
       "x"},
      {"body may hold > and the close tag",
       "<EVENT type=\"a\">1 > 0</EVENT></EVENT>",
       true,
       "a",
       {{"type", "a"}},
       "1 > 0</EVENT>"},
      {"unknown entity stays",
       "<EVENT type=\"a\">&nbsp;&lt;br&gt;<br></EVENT>",
       true,
       "a",
       {{"type", "a"}},
       "&nbsp;<br>\n"},
      {"> inside a value ends the header",
       "<EVENT type=\"a>b\">x</EVENT>",
       true,
       std::nullopt,
       {},
       "b\">x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_event(c.text);
    ASSERT_EQ(parsed.has_value(), c.parses);
    // A rejected text has nothing more to compare, and its other columns are only fillers.
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, c.kind);
    EXPECT_EQ(parsed->attrs, c.attrs);
    EXPECT_EQ(parsed->body, c.body);
  }
}

// Texts that already look escaped are the hard ones: "&lt;" becomes "&amp;lt;" and must return as
// "&lt;", which fails if "&amp;" is undone first. No text holds a CR, since the body form would
// return it as LF.
TEST(EventEnvelope, EscapesRoundTrip) {
  for (std::string text :
       {"", "plain", "&lt;", "&amp;amp;", "<br>", "\"q\" <t> & more", "&quot;&gt;"}) {
    EXPECT_EQ(unescape_attr(escape_attr(text)), text) << text;
    EXPECT_EQ(unescape_body(escape_body(text)), text) << text;
  }
}

}  // namespace
}  // namespace qel::identity
