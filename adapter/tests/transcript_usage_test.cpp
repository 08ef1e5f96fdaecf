// The usage rules over the fields of one tool-use record, through a fake
// accessor, and the tally of names.
#include "adapter/transcript_usage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/tests/text_support.h"
#include "adapter/tests/usage_tally.h"
#include "adapter/transcript_scanner.h"

namespace tarnel::transcript {
namespace {

using text::decode_utf8;
using text::encode_utf8;

// The texts of the records below live in one line, as a scanned record's do;
// each field says where its text lies in it.
std::string& units() {
  // The buffer is appended to and not cleared between tests. Fields hold offsets into it rather
  // than pointers, so those made earlier stay right when the string grows and moves.
  static std::string all;
  return all;
}
// Built on each call, because a Line carries the buffer's pointer and size, and both can change
// when text() appends.
Line line() { return Line::utf8(units()); }

Field absent() { return {}; }
Field text(std::string_view utf8) {
  const std::size_t begin = units().size();
  units() += utf8;
  // Truthiness follows the host's rule for strings: only the empty one is false. With "Skill"
  // alone in the buffer, adding "pdf" gives begin 5 and end 8.
  return {Field::Kind::text, !utf8.empty(), begin, units().size(), false};
}
// Stands for a value that is neither text nor absent, such as a number or an array; the rules can
// learn only its truthiness, so it has no offsets.
Field other(bool truthy) { return {Field::Kind::other, truthy}; }

ToolUse record(Field name, Field skill = absent(), Field command = absent(),
               bool input_is_object = true) {
  // The braces follow the member order of ToolUse, which differs from the parameter order:
  // input_is_object comes last above so that most cases can leave it out.
  return {name, input_is_object, skill, command};
}

// The use as one comparable text: "skill:NAME", "skill*:NAME" for a tarnel
// skill, "mcp:TOOL", "cli:SUBCOMMAND", or "none".
std::string describe(const std::optional<Use>& use, const Line& in = line()) {
  // The order matters: `use` is dereferenced below, and "none" is the expected text wherever a
  // rule finds nothing.
  if (!use) return "none";
  switch (use->kind) {
    case Use::Kind::skill:
      return (use->tarnel_skill ? "skill*:" : "skill:") + name_of(*use, in);
    case Use::Kind::mcp_call:
      return "mcp:" + name_of(*use, in);
    case Use::Kind::cli_call:
      return "cli:" + name_of(*use, in);
  }
  return "?";
}

// Calls line() in the body, hence after the argument's own text has been appended, so the line
// covers every offset in the record.
std::optional<Use> use_of(const ToolUse& record) { return transcript::use_of(record, line()); }

struct RuleCase {
  const char* what;
  ToolUse record;
  std::string expected;
};

// A truthy "skill" settles the outcome even when it is not text, which gives "none"; a falsy one
// hands over to "command". That fallback need only be text, so an empty command still counts as a
// skill with an empty name. The search for "tarnel" is case-sensitive and matches at any position.
TEST(UseOf, SkillRecords) {
  const Field skill = text("Skill");
  const std::vector<RuleCase> cases = {
      {"skill name", record(skill, text("pdf")), "skill:pdf"},
      {"tarnel in the name", record(skill, text("tarnel-review")), "skill*:tarnel-review"},
      {"tarnel anywhere", record(skill, text("my-tarnel")), "skill*:my-tarnel"},
      {"case-sensitive", record(skill, text("Tarnel-review")), "skill:Tarnel-review"},
      {"kept as written", record(skill, text(" /Pdf ")), "skill: /Pdf "},
      {"empty skill falls back", record(skill, text(""), text("pdf")), "skill:pdf"},
      {"falsy skill falls back", record(skill, other(false), text("pdf")), "skill:pdf"},
      {"absent skill falls back", record(skill, absent(), text("/tarnel-rules")),
       "skill*:/tarnel-rules"},
      {"truthy skill wins over command", record(skill, text("a"), text("b")), "skill:a"},
      {"truthy non-text skill", record(skill, other(true), text("pdf")), "none"},
      {"empty command", record(skill, absent(), text("")), "skill:"},
      {"non-text command", record(skill, text(""), other(true)), "none"},
      {"nothing", record(skill), "none"},
      {"input not an object", record(skill, text("pdf"), absent(), false), "none"},
      {"name not exactly Skill", record(text("Skill "), text("pdf")), "none"},
      {"lower-case name", record(text("skill"), text("pdf")), "none"},
      {"non-ASCII name", record(skill, text("pr\u00fcfen-tarnel-\U0001f680")),
       "skill*:pr\u00fcfen-tarnel-\U0001f680"},
  };
  for (const RuleCase& c : cases) EXPECT_EQ(describe(use_of(c.record)), c.expected) << c.what;
}

// The name alone decides here, so the input may be anything. The prefix "mcp__tarnel__" is 13
// characters, and what follows it is the tool: "mcp__tarnel__check_drift" gives "check_drift".
// Nothing after the prefix means no use.
TEST(UseOf, McpRecords) {
  const std::vector<RuleCase> cases = {
      {"tarnel tool", record(text("mcp__tarnel__check_drift")), "mcp:check_drift"},
      {"input is not needed", record(text("mcp__tarnel__a"), text("tarnel-x"), absent(), false),
       "mcp:a"},
      {"prefix counted in code points", record(text("mcp__tarnel__\u00fc\u4e2d")),
       "mcp:\u00fc\u4e2d"},
      {"bare prefix", record(text("mcp__tarnel__")), "none"},
      {"other server", record(text("mcp__other__x")), "none"},
      {"prefix in capitals", record(text("MCP__TARNEL__x")), "none"},
      {"prefix not at the start", record(text(" mcp__tarnel__x")), "none"},
      {"name not text", record(other(true)), "none"},
      {"no name", record(absent()), "none"},
  };
  for (const RuleCase& c : cases) EXPECT_EQ(describe(use_of(c.record)), c.expected) << c.what;
}

// The command must begin with "tarnel" and one plain space; a tab or a no-break space there does
// not match. The rest is split into words, of which at most two are kept: "tarnel rules show api"
// drops "tarnel", keeps "rules" and "show", and leaves "api". If no word is kept, as with "tarnel
// -v check", there is no use.
TEST(UseOf, BashCommands) {
  const struct {
    std::string command;
    std::string expected;
  } cases[] = {
      {"tarnel check --staged", "cli:check"},
      {"tarnel rules show api", "cli:rules show"},
      {"tarnel  check", "cli:check"},
      {"tarnel check && tarnel report", "cli:check"},
      {"tarnel check;ls now", "cli:check;ls now"},
      {"tarnel -v check", "none"},
      {"tarnel | tee out", "none"},
      {"tarnel    ", "none"},
      {"tarnel", "none"},
      {" tarnel check", "none"},
      {"Tarnel check", "none"},
      {"cd src && tarnel check", "none"},
      {"tarnel\tcheck", "none"},
      {"tarnel\u00a0check", "none"},
      // Words are split at the host's whitespace, runs of it included.
      {"tarnel check\u3000report", "cli:check report"},
      {"tarnel \x1c"
       "check\u0085\u2028report x",
       "cli:check report"},
      {"tarnel check\nreport", "cli:check report"},
      {"tarnel ch\u00e9ck \U0001f680", "cli:ch\u00e9ck \U0001f680"},
      // The walk ends at a whole stop word or a flag, which is not kept.
      {"tarnel check - x", "cli:check"},
      {"tarnel check | x", "cli:check"},
      {"tarnel check ; x", "cli:check"},
      {"tarnel check || x", "cli:check"},
      {"tarnel check --x report", "cli:check"},
      {"tarnel check -", "cli:check"},
      {"tarnel check&&x report", "cli:check&&x report"},
      {"tarnel a|b", "cli:a|b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(use_of(record(text("Bash"), absent(), text(c.command)))), c.expected)
        << c.command;

  // Unlike the MCP rule, this one needs an input object, and it reads "command" alone: a matching
  // text under "skill" does not help, nor does a truthy value that is not text.
  EXPECT_EQ(describe(use_of(record(text("Bash"), absent(), text("tarnel check"), false))), "none");
  EXPECT_EQ(describe(use_of(record(text("Bash"), text("tarnel check"), absent()))), "none");
  EXPECT_EQ(describe(use_of(record(text("Bash"), absent(), other(true)))), "none");
  EXPECT_EQ(describe(use_of(record(text("bash"), absent(), text("tarnel check")))), "none");
}

TEST(Tally, NamesOnceInOrderOfFirstUse) {
  Tally tally;
  // Repeats are placed apart from their first use, and "b" comes before "a", so a list that sorted
  // its names or dropped only adjacent duplicates would fail.
  const std::vector<std::pair<Use::Kind, std::string>> uses = {
      {Use::Kind::cli_call, "check"},  {Use::Kind::skill, "pdf"},
      {Use::Kind::mcp_call, "b"},      {Use::Kind::skill, "tarnel-x"},
      {Use::Kind::cli_call, "report"}, {Use::Kind::cli_call, "check"},
      {Use::Kind::mcp_call, "a"},      {Use::Kind::skill, "pdf"},
      {Use::Kind::skill, "tarnel-x"},  {Use::Kind::mcp_call, "b"},
      {Use::Kind::skill, ""},          {Use::Kind::skill, "my-tarnel"},
  };
  for (const auto& [kind, name] : uses) {
    Use use;
    use.kind = kind;
    // For a use that is not in_line, name_of returns this string as it stands, so the line handed
    // to add() plays no part.
    use.utf8 = name;
    // Tally goes by the flag and does not search the name itself, so the flag has to be set here
    // as the rules would set it.
    use.tarnel_skill = kind == Use::Kind::skill && name.find("tarnel") != std::string::npos;
    tally.add(use, line());
  }
  // The empty name is a name like any other and keeps its place. A tarnel skill appears both here
  // and in the narrower list below.
  EXPECT_EQ(tally.skills, (std::vector<std::string>{"pdf", "tarnel-x", "", "my-tarnel"}));
  EXPECT_EQ(tally.tarnel_skills, (std::vector<std::string>{"tarnel-x", "my-tarnel"}));
  EXPECT_EQ(tally.mcp_calls, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(tally.cli_calls, (std::vector<std::string>{"check", "report"}));
}

// From a transcript line to the use it shows: the scanner's fields feed the rules.
TEST(UseOf, LinesThroughTheScanner) {
  const struct {
    std::string line;
    std::string expected;
  } cases[] = {
      {R"j({"type":"tool_use","name":"Skill","input":{"skill":"tarnel-review"}})j",
       "skill*:tarnel-review"},
      {R"j({"type":"tool_use","name":"Skill","input":{"skill":7,"command":"pdf"}})j", "none"},
      {R"j({"type":"tool_use","name":"Skill","input":{"skill":0,"command":"pdf"}})j", "skill:pdf"},
      {R"j({"type":"tool_use","name":"Skill","input":{"skill":1e-400,"command":"pdf"}})j",
       "skill:pdf"},
      {R"j({"type":"tool_use","name":"Skill","input":{"skill":[],"command":"pdf"}})j", "skill:pdf"},
      {R"j({"type":"tool_use","name":"Skill","input":{"skill":"a","skill":"","command":"b"}})j",
       "skill:b"},
      {R"j({"type":"tool_use","name":"mcp__tarnel__get_spec","input":"x"})j", "mcp:get_spec"},
      {R"j({"type":"tool_use","name":"Bash","input":{"command":"tarnel rules show api"}})j",
       "cli:rules show"},
      {R"j({"type":"tool_use","name":"Bash","input":{"command":"tarnel\u0020check\u2003x"}})j",
       "cli:check x"},
      {R"j({"name":"B\u0061sh","type":"tool_use","input":{"command":"tarnel check"},"input":{}})j",
       "none"},
  };
  for (const auto& c : cases) {
    ToolUse use;
    const Line scanned = Line::utf8(c.line);
    // Stops the test on any other verdict, since scan() then leaves `use` reset and the comparison
    // below would say nothing about the rules.
    ASSERT_EQ(scan(scanned, use), Verdict::tool_use) << c.line;
    // The scanned line is passed to both calls because the offsets belong to it; the default line
    // of describe() is the shared buffer.
    EXPECT_EQ(describe(transcript::use_of(use, scanned), scanned), c.expected) << c.line;
  }
}

// An accessor over a plain record that logs every question that can fail, and
// fails the one numbered `fail_at`: the rules must stop at a failed question
// and keep what they recorded before it.
class FakeRecord {
 public:
  struct Value {
    enum class Kind { none, text, object } kind = Kind::none;
    std::string text;
  };
  using Text = std::string;
  // `rest` holds every word of the command, the first included; `next` is the index of the word to
  // hand out next, and `kept` collects those the rules accept.
  struct Words {
    std::vector<std::string> rest, kept;
    std::size_t next = 0;
  };

  static Value txt(std::string s) { return {Value::Kind::text, std::move(s)}; }

  std::string type = "tool_use";
  // The input is an object from the start, so a test record sets only the texts it needs; a Value
  // left alone has an empty text and is falsy.
  Value name, input = {Value::Kind::object, {}}, skill, command;
  // The largest std::size_t is an index the log never reaches, so by default no question fails.
  std::size_t fail_at = std::size_t(-1);
  std::vector<std::string> log, found;

  // Asked in the negative: for a tool-use record the answer is no, and the rules go on.
  Answer type_differs(std::string_view t) { return ask("type!=" + std::string(t), type != t); }
  // Serves the two top-level keys, so any key other than name yields the input. `out` is filled
  // even when the question fails; the return value alone reports the failure.
  bool get(Key key, Value& out) {
    out = key == Key::name ? name : input;
    return ask(std::string("get ") + key_name(key)) != Answer::failed;
  }
  bool get(const Value& /*input*/, Key key, Value& out) {
    out = key == Key::skill ? skill : command;
    return ask(std::string("get ") + key_name(key)) != Answer::failed;
  }
  // This check, is_text() and kept() return a plain bool or count and are not logged: they have no
  // failed answer, so the failure test has nothing to inject there.
  static bool is_object(const Value& v) { return v.kind == Value::Kind::object; }
  static bool is_text(const Value& v) { return v.kind == Value::Kind::text; }
  Answer truthy(const Value& v) { return ask("truthy " + v.text, !v.text.empty()); }
  Answer equals(const Value& v, std::string_view s) {
    return ask("== " + std::string(s), is_text(v) && v.text == s);
  }
  // Forwards to the text overload, which does the asking, so the question is logged once.
  Answer starts_with(const Value& v, std::string_view s) { return starts_with(v.text, s); }
  // Relies on starts_with() having answered yes, as it cuts by length without comparing:
  // "mcp__tarnel__drift" loses 13 bytes and leaves "drift". A text shorter than the prefix would
  // make substr throw.
  bool without_prefix(const Value& v, std::string_view s, Value& rest) {
    rest = txt(v.text.substr(s.size()));
    return ask("rest") != Answer::failed;
  }
  Answer contains(const Value& v, std::string_view s) {
    return ask("in " + std::string(s), v.text.find(s) != std::string::npos);
  }
  // Stream extraction splits at the whitespace of the stream's locale, which is enough for the
  // ASCII commands used here. Starting at index 1 passes over "tarnel" itself.
  bool words_after_first(const Value& v, Words& words) {
    std::istringstream in(v.text);
    for (std::string w; in >> w;) words.rest.push_back(w);
    words.next = 1;
    return ask("split") != Answer::failed;
  }
  // The answer no means the words have run out and leaves `word` as it was; failed is a separate
  // answer, so the rules can tell an end from an error.
  Answer next_word(Words& words, Text& word) {
    const bool more = words.next < words.rest.size();
    if (more) word = words.rest[words.next++];
    return ask("next", more);
  }
  Answer is_shell_stop(const Text& w) {
    return ask("stop? " + w,
               std::find(shell_stops.begin(), shell_stops.end(), w) != shell_stops.end());
  }
  Answer starts_with(const Text& w, std::string_view s) {
    return ask("starts " + std::string(s), w.starts_with(s));
  }
  bool keep(Words& words, Text& w) {
    words.kept.push_back(w);
    return ask("keep " + w) != Answer::failed;
  }
  static std::size_t kept(const Words& words) { return words.kept.size(); }
  // Expects `out` to be empty on entry, since that is how the first word is recognised: "rules"
  // goes in bare, then "show" with a space before it, giving "rules show".
  bool join(Words& words, Text& out) {
    for (const std::string& w : words.kept) out += (out.empty() ? "" : " ") + w;
    return ask("join") != Answer::failed;
  }
  Answer truthy(const Text& w) { return ask("truthy " + w, !w.empty()); }
  bool record_skill(const Value& v) { return found_one("skill:" + v.text); }
  bool record_tarnel_skill(const Value& v) { return found_one("skill*:" + v.text); }
  bool record_mcp_call(const Value& v) { return found_one("mcp:" + v.text); }
  bool record_cli_call(Text& w) { return found_one("cli:" + w); }

 private:
  // Logs before testing, so the question's own index is log.size() - 1 and a failed question is
  // still the last log entry. Failure takes precedence over the yes or no that would have been
  // given.
  Answer ask(std::string question, bool yes = true) {
    log.push_back(std::move(question));
    if (log.size() - 1 == fail_at) return Answer::failed;
    return yes ? Answer::yes : Answer::no;
  }
  // A failed recording leaves `found` untouched, so `found` lists just the uses that were really
  // recorded.
  bool found_one(std::string what) {
    if (ask("record " + what) == Answer::failed) return false;
    found.push_back(std::move(what));
    return true;
  }
};
// Checks at compile time that the fake meets the interface the rules require, so a change to that
// concept shows up here and not deep inside the template.
static_assert(RecordAccess<FakeRecord>);

// Each record first runs without failure to learn its full log, then once per log entry with that
// entry failing. This covers every point at which the rules can be interrupted for these records.
TEST(ApplyUsageRules, AFailedQuestionEndsTheRulesAndKeepsWhatWasRecorded) {
  std::vector<std::pair<std::string, FakeRecord>> records(5);
  records[0].second.name = FakeRecord::txt("Skill");
  records[0].second.command = FakeRecord::txt("tarnel-review");
  records[1].second.name = FakeRecord::txt("mcp__tarnel__drift");
  records[2].second.name = FakeRecord::txt("Bash");
  records[2].second.command = FakeRecord::txt("tarnel rules show api");
  records[3].second.name = FakeRecord::txt("Bash");
  // This walk ends at a flag and the next record's at a stop word. Both yield "a", but they ask
  // different questions on the way, so each adds its own points of failure.
  records[3].second.command = FakeRecord::txt("tarnel a -v");
  records[4].second.name = FakeRecord::txt("Bash");
  records[4].second.command = FakeRecord::txt("tarnel a | b");
  const std::vector<std::vector<std::string>> expected = {
      {"skill:tarnel-review", "skill*:tarnel-review"},
      {"mcp:drift"},
      {"cli:rules show"},
      {"cli:a"},
      {"cli:a"},
  };
  for (std::size_t r = 0; r < records.size(); ++r) {
    // Every run works on a copy, because a run fills `log` and `found`, and fail_at counts from an
    // empty log.
    FakeRecord full = records[r].second;
    ASSERT_TRUE(apply_usage_rules(full));
    ASSERT_EQ(full.found, expected[r]) << r;
    for (std::size_t k = 0; k < full.log.size(); ++k) {
      FakeRecord failing = records[r].second;
      failing.fail_at = k;
      EXPECT_FALSE(apply_usage_rules(failing)) << full.log[k];
      // Nothing is asked after the failed question ...
      EXPECT_EQ(failing.log, std::vector<std::string>(full.log.begin(), full.log.begin() + k + 1))
          << full.log[k];
      // ... and what was recorded before it stays.
      std::vector<std::string> before;
      // Rebuilds the expected uses from the full log: "record " is seven characters, so substr(7)
      // leaves the use. The bound excludes entry k itself. For the first record, k = 8 fails the
      // search for "tarnel" after entry 7 recorded the skill, so "skill:tarnel-review" remains; k
      // = 7 leaves nothing.
      for (std::size_t i = 0; i < k; ++i)
        if (full.log[i].starts_with("record ")) before.push_back(full.log[i].substr(7));
      EXPECT_EQ(failing.found, before) << full.log[k];
    }
  }
  // The skill counts before its mention of tarnel is asked.
  FakeRecord skill = records[0].second;
  apply_usage_rules(skill);
  // The bare "truthy " is the question about the skill, whose text is empty; its answer, no, is
  // what leads to "get command".
  EXPECT_EQ(skill.log, (std::vector<std::string>{"type!=tool_use", "get name", "== Skill",
                                                 "get input", "get skill", "truthy ", "get command",
                                                 "record skill:tarnel-review", "in tarnel",
                                                 "record skill*:tarnel-review"}));
}

// A name without escapes in host text is only located, never copied; one with
// escapes, or in UTF-8, is decoded once.
TEST(UseOf, NamesAreLocatedInHostTextAndDecodedOtherwise) {
  const std::u16string skill =
      u"{\"type\":\"tool_use\",\"name\":\"Skill\",\"input\":{\"skill\":\"caf\u00e9 \u20ac\"}}";
  ToolUse record;
  const Line ucs2 = Line::ucs2(skill);
  ASSERT_EQ(scan(ucs2, record), Verdict::tool_use);
  std::optional<Use> use = transcript::use_of(record, ucs2);
  ASSERT_TRUE(use);
  ASSERT_TRUE(use->in_line);
  // The offsets count units of the line, here char16_t, so they index the source string directly,
  // whatever the UTF-8 length of the characters.
  EXPECT_EQ(skill.substr(use->begin, use->end - use->begin), u"caf\u00e9 \u20ac");
  EXPECT_TRUE(use->utf8.empty());

  const std::string ascii = R"j({"type":"tool_use","name":"mcp__tarnel__drift"})j";
  const std::basic_string<std::uint8_t> latin1(ascii.begin(), ascii.end());
  const Line narrow = Line::latin1(latin1);
  // `record` can be reused because scan() resets it before reading.
  ASSERT_EQ(scan(narrow, record), Verdict::tool_use);
  use = transcript::use_of(record, narrow);
  ASSERT_TRUE(use && use->in_line);
  EXPECT_EQ(name_of(*use, narrow), "drift");

  // Escapes: the prefix itself escaped, and a lone surrogate kept as the host keeps it.
  const std::u32string escaped = UR"j({"type":"tool_use","name":"mcp\u005f_tarnel__a\ud800b\n"})j";
  const Line wide = Line::ucs4(escaped);
  ASSERT_EQ(scan(wide, record), Verdict::tool_use);
  use = transcript::use_of(record, wide);
  ASSERT_TRUE(use && use->in_line && use->escaped);
  // U+D800 in the three-byte form is ED A0 80. The literal is split before "b" because a hex
  // escape takes every hex digit that follows, and b is one.
  EXPECT_EQ(name_of(*use, wide),
            "a\xED\xA0\x80"
            "b\n");
  // The surrogate is still spelled as an ASCII escape in this text, so the encoded line is plain
  // ASCII and only the form of the Line differs.
  const std::string bytes = text::encode_utf8(escaped);
  const Line utf8 = Line::utf8(bytes);
  ASSERT_EQ(scan(utf8, record), Verdict::tool_use);
  use = transcript::use_of(record, utf8);
  ASSERT_TRUE(use && !use->in_line);
  EXPECT_EQ(use->utf8,
            "a\xED\xA0\x80"
            "b\n");
}

}  // namespace
}  // namespace tarnel::transcript
