// The transcript scanner against what the host's json.loads decides for the
// same lines (each expectation was checked with CPython 3.13). Every line is
// scanned in each form that can hold it (Latin-1, UCS-2, UCS-4 and UTF-8), and
// all forms must give the same answer. Every test runs on each path of the block
// kernels.
#include "adapter/transcript_scanner.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/tests/every_path.h"
#include "adapter/tests/text_support.h"

namespace tarnel::transcript {
namespace {

class ScanFields : public OnEveryPath {};
class ScanGrammar : public OnEveryPath {};
class ScanLimits : public OnEveryPath {};
class ScanType : public OnEveryPath {};

using text::decode_utf8;
using text::encode_utf8;

std::string describe(const Field& field, const Line& line) {
  const std::u32string text = text_of(field, line);
  switch (field.kind) {
    case Field::Kind::absent:
      return field.truthy || field.end != field.begin ? "absent?" : "-";
    case Field::Kind::text:
      return "'" + encode_utf8(text) + (field.truthy == !text.empty() ? "'" : "'?");
    case Field::Kind::other:
      return field.truthy ? "other+" : "other-";
  }
  return "?";
}

// The verdict and, for a tool-use record, the fields, as one comparable text.
// Skip and ask_host must leave the record empty.
std::string describe(Verdict verdict, const ToolUse& use, const Line& line) {
  const auto field = [&line](const Field& f) { return describe(f, line); };
  std::string fields = "name=" + field(use.name) + " input=";
  if (use.input_is_object) {
    fields += "{skill=" + field(use.skill) + " command=" + field(use.command) + "}";
  } else {
    fields += "none";
    if (use.skill.kind != Field::Kind::absent || use.command.kind != Field::Kind::absent)
      fields += " (stray " + field(use.skill) + " " + field(use.command) + ")";
  }
  switch (verdict) {
    case Verdict::tool_use:
      return "tool_use " + fields;
    case Verdict::skip:
      return fields == "name=- input=none" ? "skip" : "skip with " + fields;
    case Verdict::ask_host:
      return fields == "name=- input=none" ? "ask_host" : "ask_host with " + fields;
  }
  return "?";
}

struct Scanned {
  std::string summary;  // describe() of the verdict and fields
  ToolUse use;
  std::u32string name;  // the decoded name, when it is text
};

// Scans `line` as UCS-4 and, where its code points allow, as Latin-1, UCS-2 and
// UTF-8; every form must agree with the UCS-4 one.
Scanned scan_every_form(std::u32string_view line, const Limits& limits = {}) {
  Scanned result;
  const Line ucs4 = Line::ucs4(line);
  result.summary = describe(scan(ucs4, result.use, limits), result.use, ucs4);
  result.name = text_of(result.use.name, ucs4);
  bool latin1 = true, ucs2 = true, utf8 = true;
  for (const char32_t c : line) {
    latin1 = latin1 && c < 0x100;
    ucs2 = ucs2 && c < 0x10000;
    utf8 = utf8 && !(c >= 0xD800 && c <= 0xDFFF);
  }
  const auto agree = [&](const Line& form, const char* what) {
    ToolUse use;
    EXPECT_EQ(describe(scan(form, use, limits), use, form), result.summary) << what;
    EXPECT_EQ(text_of(use.name, form), result.name) << what;
  };
  if (latin1) {
    const std::basic_string<std::uint8_t> units(line.begin(), line.end());
    agree(Line::latin1(units), "Latin-1 form");
  }
  if (ucs2) {
    const std::u16string units(line.begin(), line.end());
    agree(Line::ucs2(units), "UCS-2 form");
  }
  if (utf8) {
    const std::string bytes = encode_utf8(line);
    agree(Line::utf8(bytes), "UTF-8 form");
  }
  return result;
}

std::string scan_text(std::string_view utf8_line, const Limits& limits = {}) {
  return scan_every_form(decode_utf8(utf8_line), limits).summary;
}

struct LineCase {
  std::string line;
  std::string expected;
};

void expect_lines(const std::vector<LineCase>& cases, const Limits& limits = {}) {
  for (const LineCase& c : cases)
    EXPECT_EQ(scan_text(c.line, limits), c.expected) << "line: " << c.line;
}

constexpr const char* accepted = "tool_use name=- input=none";

// --- What the decoder accepts ----------------------------------------------------

// Values the decoder accepts or refuses, each tried as a top-level value, inside
// an array, and deep in an object that comes before the record's type.
TEST_P(ScanGrammar, ValuesInEveryPosition) {
  struct ValueCase {
    std::string value;
    bool accepted;
  };
  const std::vector<ValueCase> values = {
      {"0", true},
      {"-0", true},
      {"12", true},
      {"1.5", true},
      {"-0.0", true},
      {"1e5", true},
      {"1E+5", true},
      {"2e-3", true},
      {"1e-400", true},
      {"1e400", true},
      {"NaN", true},
      {"Infinity", true},
      {"-Infinity", true},
      {"true", true},
      {"false", true},
      {"null", true},
      {R"j("")j", true},
      {R"j("a\"b\\c\/d\b\f\n\r\t")j", true},
      {R"j("\u00e9\uD83D\uDE00\udead\uABCD")j", true},
      {"\"\x7f é中😀\u2028\"", true},
      {"[]", true},
      {"{}", true},
      {"[ 1 ,\t2\r\n]", true},
      {R"j({ "a" : 1 , "a" : [{}] })j", true},
      {R"j({"":{"":[[]]}})j", true},
      {"01", false},
      {"00", false},
      {"-01", false},
      {"-", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"1e", false},
      {"1e+", false},
      {"1.e5", false},
      {"- 1", false},
      {"0x10", false},
      {"nan", false},
      {"infinity", false},
      {"-NaN", false},
      {"tru", false},
      {"nul", false},
      {"True", false},
      {"'a'", false},
      {R"j("\x")j", false},
      {R"j("\u12")j", false},
      {R"j("\u12G4")j", false},
      {R"j("\U0041")j", false},
      {R"j("\ud800\uZZZZ")j", false},
      {"\"a\tb\"", false},
      {"\"\x01\"", false},
      {"\"\x1f\"", false},
      {"\"a\nb\"", false},
      {"[1,]", false},
      {"[,1]", false},
      {"[1 2]", false},
      {"[1}", false},
      {R"j({"a"})j", false},
      {R"j({"a":})j", false},
      {R"j({"a" 1})j", false},
      {"{1:2}", false},
      {R"j({"a":1,})j", false},
      {R"j({"a":1])j", false},
      {"]", false},
      {"", false},
      {"\xc2\xa0"
       "1",
       false},
  };
  for (const ValueCase& v : values) {
    const std::string expected = v.accepted ? accepted : "skip";
    for (const std::string& line : {
             R"j({"type":"tool_use","x":)j" + v.value + "}",
             R"j({"type":"tool_use","x":[1,)j" + v.value + "]}",
             R"j({"x":{"y":{"z":)j" + v.value + R"j(}},"type":"tool_use"})j",
         })
      EXPECT_EQ(scan_text(line), expected) << "line: " << line;
  }
}

TEST_P(ScanGrammar, SpaceAroundTheValueAndExtraData) {
  expect_lines({
      {" \t\r\n{\"type\":\"tool_use\"}\n\r\t ", accepted},
      {R"j({ "type" : "tool_use" , "name" : "Bash" })j", "tool_use name='Bash' input=none"},
      {"\v{\"type\":\"tool_use\"}", "skip"},
      {"{\"type\":\"tool_use\"}\f", "skip"},
      {"\xc2\xa0{\"type\":\"tool_use\"}", "skip"},
      {"{\"type\":\"tool_use\"}\xe3\x80\x80", "skip"},
      {"\xef\xbb\xbf{\"type\":\"tool_use\"}", "skip"},  // a byte-order mark, U+FEFF
      {R"j({"type":"tool_use"}x)j", "skip"},
      {R"j({"type":"tool_use"}{})j", "skip"},
      {R"j({"type":"tool_use"} 1)j", "skip"},
      {R"j({"type":"tool_use"},)j", "skip"},
      {R"j({"type":"tool_use"}})j", "skip"},
      {std::string("{\"type\":\"tool_use\"}\0", 20), "skip"},
      {R"j({"type":"tool_use")j", "skip"},
      {R"j({"type":"tool_use",)j", "skip"},
      {R"j({"type":"tool_use",})j", "skip"},
      {R"j({"type":"tool_use","x":[})j", "skip"},
      {R"j({"type":"tool_use","x":"\q"})j", "skip"},
      {"", "skip"},
      {"   ", "skip"},
  });
}

// --- Which lines are tool-use records ----------------------------------------

TEST_P(ScanType, TheLastTopLevelTypeDecides) {
  expect_lines({
      {R"j({"type":"tool_use"})j", accepted},
      {R"j({"type":"text"})j", "skip"},
      {R"j({"type":"tool_use","type":"text"})j", "skip"},
      {R"j({"type":"text","type":"tool_use"})j", accepted},
      {R"j({"type":"tool_use","type":null})j", "skip"},
      {R"j({"type":"tool_use","type":["tool_use"]})j", "skip"},
      {R"j({"type":"tool_use","type":{"type":"tool_use"}})j", "skip"},
      {R"j({"type":"tool_use","type":1})j", "skip"},
      {R"j({"t\u0079pe":"tool\u005fuse"})j", accepted},
      {R"j({"type":"text","\u0074\u0079\u0070\u0065":"tool_use"})j", accepted},
      {R"j({"type":"tool_use","typ\u0065":"text"})j", "skip"},
      {R"j({"type":"tool_use "})j", "skip"},
      {R"j({"type":"Tool_use"})j", "skip"},
      {R"j({"type":"tool_use\u0000"})j", "skip"},
      {R"j({"types":"tool_use"})j", "skip"},
      {R"j({"Type":"tool_use"})j", "skip"},
      {R"j({"typ":"tool_use"})j", "skip"},
      {R"j({})j", "skip"},
      {R"j([{"type":"tool_use"}])j", "skip"},
      {R"j("tool_use")j", "skip"},
      // Only the top level counts: nested records, and text that looks like one.
      {R"j({"type":"user","message":{"type":"tool_use","name":"Bash","input":{"command":"tarnel check"}}})j",
       "skip"},
      {R"j({"type":"user","content":[{"type":"tool_use","name":"Skill"}]})j", "skip"},
      {R"j({"message":"{\"type\":\"tool_use\"}","type":"user"})j", "skip"},
      {R"j({"type":"tool_use","a":{"type":"text"},"b":[{"type":"x"}]})j", accepted},
      // Brackets, quotes and backslashes inside skipped strings.
      {R"j({"a":"}\"{\\","b":[{"c":"]\\\"["}],"type":"tool_use"})j", accepted},
      {R"j({"a":"\\","type":"tool_use"})j", accepted},
      {R"j({"a":["\\\\"],"type":"tool_use","z":"\\"})j", accepted},
      {R"j({"a":"type","type":"tool_use"})j", accepted},
      {R"j({"a":[1,{"b":[]},"x"],"type":"tool_use"})j", accepted},
  });
}

// Characters whose low bits equal a structural character, in strings that the
// skim and the validator cross at every offset of a 16-byte block: a narrower
// lane compare would see the quote, bracket, backslash or control character.
TEST_P(ScanType, LookalikeUnitsAtEveryBlockOffset) {
  const std::u32string lookalikes =
      U"\u0122\u015b\u015c\u017b\u017d\u0101\u011f\u2022\U00010022\U0001005c"
      U"\U0001007b\U0001005d\U00010001\U0001001f\u00a2\u00dc\u00fb";
  for (std::size_t pad = 0; pad <= 70; ++pad) {
    const std::u32string filler(pad, U'x');
    for (const char32_t c : lookalikes) {
      const std::u32string text = filler + c + filler;
      const std::u32string line = U"{\"a\":[{\"b\":\"" + text + U"\"}],\"c\":\"" + text +
                                  U"\",\"type\":\"tool_use\",\"name\":\"" + text + U"\"}";
      const Scanned got = scan_every_form(line);
      EXPECT_EQ(got.name, text) << "pad " << pad << " char " << std::uint32_t(c);
    }
  }
}

// Quotes, backslashes, brackets and control characters at every offset of a
// block, in skipped and in validated strings.
TEST_P(ScanType, SpecialUnitsAtEveryBlockOffset) {
  for (std::size_t pad = 0; pad <= 70; ++pad) {
    const std::string x(pad, 'x');
    expect_lines({
        {R"j({"a":[")j" + x + R"j(]\"{"],"type":"tool_use"})j", accepted},
        {R"j({"a":")j" + x + R"j(\\","type":"tool_use"})j", accepted},
        {R"j({"a":[")j" + x + R"j(\\"],"type":"tool_use"})j", accepted},
        {R"j({"a":{"b":[[")j" + x + R"j("]],"c":"}"},"type":"tool_use"})j", accepted},
        {R"j({"type":"tool_use","a":[")j" + x + "\x01" + x + R"j("]})j", "skip"},
        {R"j({"type":"tool_use","a":")j" + x + "\x1f" + R"j("})j", "skip"},
        {R"j({"type":"tool_use","a":")j" + x + "\x7f\x20" + R"j("})j", accepted},
        {R"j({"type":"tool_use","a":")j" + x + R"j(\"})j", "skip"},
        // Runs of backslashes: each pair is one backslash, an odd one escapes the quote.
        {R"j({"a":[")j" + x + R"j(\\\"]"],"type":"tool_use"})j", accepted},
        {R"j({"a":")j" + x + R"j(\\\\"],"type":"tool_use"})j", "skip"},
        {R"j({"a":")j" + x + R"j(\\\\","type":"tool_use"})j", accepted},
        {R"j({"a":")j" + x + x + R"j(\\\"\\","type":"tool_use"})j", accepted},
        {R"j({"type":"text","a":")j" + x + R"j(","type":"tool_use"})j", accepted},
        {R"j({"type":"tool_use","a":")j" + x + R"j(","type":"text"})j", "skip"},
    });
  }
}

// --- The fields of a tool-use record ------------------------------------------

TEST_P(ScanFields, NameInputSkillAndCommand) {
  const std::string head = R"j({"type":"tool_use",)j";
  expect_lines({
      {head + R"j("name":"Skill","input":{"skill":"pdf"}})j",
       "tool_use name='Skill' input={skill='pdf' command=-}"},
      {head + R"j("name":"Bash","input":{"command":"tarnel check","description":"x"}})j",
       "tool_use name='Bash' input={skill=- command='tarnel check'}"},
      // name: any JSON value, null is absent, the last one wins.
      {head + R"j("name":null})j", "tool_use name=- input=none"},
      {head + R"j("name":"")j"
              "}",
       "tool_use name='' input=none"},
      {head + R"j("name":7})j", "tool_use name=other+ input=none"},
      {head + R"j("name":[]})j", "tool_use name=other- input=none"},
      {head + R"j("name":{"a":1}})j", "tool_use name=other+ input=none"},
      {head + R"j("name":"a","name":"b"})j", "tool_use name='b' input=none"},
      {head + R"j("name":"a","name":null})j", "tool_use name=- input=none"},
      {R"j({"name":"Skill","type":"tool_use"})j", "tool_use name='Skill' input=none"},
      {head + R"j("n\u0061me":"Sk\u0069ll"})j", "tool_use name='Skill' input=none"},
      // input: only an object counts, and the last input wins as a whole.
      {head + R"j("input":"pdf"})j", "tool_use name=- input=none"},
      {head + R"j("input":["skill"]})j", "tool_use name=- input=none"},
      {head + R"j("input":null})j", "tool_use name=- input=none"},
      {head + R"j("input":{}})j", "tool_use name=- input={skill=- command=-}"},
      {head + R"j("input":{"skill":"a"},"input":"x"})j", "tool_use name=- input=none"},
      {head + R"j("input":"x","input":{"command":"c"}})j",
       "tool_use name=- input={skill=- command='c'}"},
      {head + R"j("input":{"skill":"a"},"input":{"command":"c"}})j",
       "tool_use name=- input={skill=- command='c'}"},
      {head + R"j("\u0069nput":{"sk\u0069ll":"a","comm\u0061nd":"b"}})j",
       "tool_use name=- input={skill='a' command='b'}"},
      // Within input the last key wins; deeper objects and other levels are not read.
      {head + R"j("input":{"skill":"a","skill":"b"}})j",
       "tool_use name=- input={skill='b' command=-}"},
      {head + R"j("input":{"skill":"a","skill":null}})j",
       "tool_use name=- input={skill=- command=-}"},
      {head + R"j("input":{"x":{"skill":"deep"},"y":[{"command":"deep"}],"command":"c"}})j",
       "tool_use name=- input={skill=- command='c'}"},
      {head + R"j("skill":"top","command":"top","x":{"input":{"skill":"a"}}})j",
       "tool_use name=- input=none"},
      {head + R"j("input":{"input":{"skill":"a"}}})j", "tool_use name=- input={skill=- command=-}"},
      // Field values of every kind.
      {head + R"j("input":{"skill":"","command":true}})j",
       "tool_use name=- input={skill='' command=other+}"},
      {head + R"j("input":{"skill":false,"command":0}})j",
       "tool_use name=- input={skill=other- command=other-}"},
      {head + R"j("input":{"skill":[0],"command":{}}})j",
       "tool_use name=- input={skill=other+ command=other-}"},
      {head + R"j("input":{"skill":{"a":null},"command":[ ]}})j",
       "tool_use name=- input={skill=other+ command=other-}"},
      // A broken line keeps nothing.
      {head + R"j("name":"Skill","input":{"skill":"pdf"}} x)j", "skip"},
      {R"j({"type":"text","name":"Skill","input":{"skill":"pdf"}})j", "skip"},
  });
}

// Truthiness of numbers as the host sees the decoded value: ints by their
// digits, floats after correctly rounded conversion.
TEST_P(ScanFields, NumberTruthiness) {
  const std::vector<std::pair<std::string, bool>> numbers = {
      {"0", false},
      {"-0", false},
      {"0.0", false},
      {"-0.0", false},
      {"0e7", false},
      {"0.000E-5", false},
      {"1e-400", false},
      {"100e-326", false},
      {"2.4703282292062327e-324", false},
      {"2.4703282292062328e-324", true},
      {"1000e-326", true},
      {"5e-324", true},
      {"1e-320", true},
      {"0.5", true},
      {"7", true},
      {"-12", true},
      {"10", true},
      {"1e400", true},
      {"-1e400", true},
      {"1.7976931348623159e308", true},
      {"NaN", true},
      {"Infinity", true},
      {"-Infinity", true},
      {"123456789012345678901234567890", true},
      {"0." + std::string(400, '0') + "1", false},
      {"0." + std::string(400, '0') + "1e400", true},
      {"1" + std::string(400, '0') + ".0", true},
      {"1" + std::string(400, '0') + "e-800", false},
      {"-0." + std::string(300, '0') + "7e-30", false},
  };
  for (const auto& [number, truthy] : numbers) {
    const std::string line =
        R"j({"type":"tool_use","name":"Skill","input":{"skill":)j" + number + "}}";
    EXPECT_EQ(scan_text(line), std::string("tool_use name='Skill' input={skill=") +
                                   (truthy ? "other+" : "other-") + " command=-}")
        << number;
  }
}

// Extracted text holds code points: raw characters of any width, escapes, joined
// surrogate pairs and lone surrogates as they are.
TEST_P(ScanFields, TextDecodesToCodePoints) {
  const struct {
    std::u32string name_json;  // the JSON text of the name value
    std::u32string expected;
  } cases[] = {
      {U"\"mcp__tarnel__pr\u00fcfen\"", U"mcp__tarnel__pr\u00fcfen"},
      {U"\"mcp__tarnel__\u4e2d\u6587\"", U"mcp__tarnel__\u4e2d\u6587"},
      {U"\"\U0001f680 \u00ff\"", U"\U0001f680 \u00ff"},
      {U"\"\\u00fc\\u00FC\\/\\\\\\\"\\b\\f\\n\\r\\t\"", U"\u00fc\u00fc/\\\"\b\f\n\r\t"},
      {U"\"\\ud83d\\ude00\"", U"\U0001f600"},
      {U"\"\\uDBFF\\uDFFF\"", U"\U0010ffff"},
      {U"\"\\ud83d\"", std::u32string(1, char32_t(0xD83D))},
      {U"\"\\ude00\\ud83d\"", std::u32string{char32_t(0xDE00), char32_t(0xD83D)}},
      {U"\"\\ud83d\\u0041\"", std::u32string{char32_t(0xD83D), U'A'}},
      {U"\"\\ud800\\ud800\\udc00\"", std::u32string{char32_t(0xD800), char32_t(0x10000)}},
      {U"\"\\ud83d\\n\"", std::u32string{char32_t(0xD83D), U'\n'}},
      {U"\"\\u0000\"", std::u32string(1, U'\0')},
      // Raw lone surrogates in UCS-2 or UCS-4 host text are ordinary characters.
      {std::u32string{U'"', char32_t(0xD800), U'x', char32_t(0xDFFF), U'"'},
       std::u32string{char32_t(0xD800), U'x', char32_t(0xDFFF)}},
  };
  for (const auto& c : cases) {
    const Scanned got = scan_every_form(U"{\"type\":\"tool_use\",\"name\":" + c.name_json + U"}");
    EXPECT_EQ(got.use.name.kind, Field::Kind::text) << encode_utf8(c.name_json);
    EXPECT_EQ(got.name, c.expected) << encode_utf8(c.name_json);
  }
}

TEST_P(ScanFields, ARecordReusedAcrossLinesCarriesNothingOver) {
  ToolUse use;
  ASSERT_EQ(scan_utf8(R"j({"type":"tool_use","name":"Skill","input":{"skill":"a"}})j", use),
            Verdict::tool_use);
  const Line plain = Line::utf8(R"j({"type":"tool_use"})j");
  ASSERT_EQ(scan(plain, use), Verdict::tool_use);
  EXPECT_EQ(describe(Verdict::tool_use, use, plain), accepted);
  ASSERT_EQ(scan_utf8(R"j({"type":"tool_use","name":"Skill","input":{"skill":"a"}})j", use),
            Verdict::tool_use);
  const Line extra = Line::utf8(R"j({"type":"tool_use","name":"Skill","input":{"skill":"a"}} x)j");
  EXPECT_EQ(scan(extra, use), Verdict::skip);
  EXPECT_EQ(describe(Verdict::skip, use, extra), "skip");
}

// --- Where the host decides -----------------------------------------------------

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_P(ScanLimits, DeepNestingInAToolUseRecordGoesToTheHost) {
  // The record itself is one level: 999 more reach the default limit of 1000.
  expect_lines({
      {R"j({"type":"tool_use","x":)j" + nested(999) + "}", accepted},
      {R"j({"type":"tool_use","x":)j" + nested(1000) + "}", "ask_host"},
      {R"j({"x":)j" + nested(1000) + R"j(,"type":"tool_use"})j", "ask_host"},
      {R"j({"type":"tool_use","input":)j" + std::string(1000, '{') + std::string(999, '}') + "}",
       "skip"},
      {R"j({"type":"tool_use","x":)j" + nested(100000) + "}", "ask_host"},
      {R"j({"type":"tool_use","x":)j" + std::string(100000, '[') + "}", "ask_host"},
      // A refusal before the nesting gets too deep is the decoder's own.
      {R"j({"type":"tool_use","x":[01,)j" + nested(2000) + "]}", "skip"},
      {R"j({"type":"tool_use","x":[)j" + nested(2000) + ",01]}", "ask_host"},
      // A line that cannot count is skipped whatever it holds.
      {R"j({"type":"text","x":)j" + nested(100000) + "}", "skip"},
      {nested(100000), "skip"},
      {std::string(100000, '{'), "skip"},
  });
  const Limits tight{3, 640};
  expect_lines(
      {
          {R"j({"type":"tool_use","x":[{"a":1}]})j", accepted},
          {R"j({"type":"tool_use","x":[{"a":[]}]})j", "ask_host"},
          {R"j({"type":"tool_use","input":{"skill":[[]]}})j", "ask_host"},
      },
      tight);
}

TEST_P(ScanLimits, LongIntegerLiteralsGoToTheHost) {
  const Limits five{1000, 5};
  expect_lines(
      {
          {R"j({"type":"tool_use","x":12345})j", accepted},
          {R"j({"type":"tool_use","x":-12345})j", accepted},
          {R"j({"type":"tool_use","x":123456})j", "ask_host"},
          {R"j({"type":"tool_use","x":[-123456]})j", "ask_host"},
          {R"j({"x":{"y":123456},"type":"tool_use"})j", "ask_host"},
          {R"j({"type":"tool_use","input":{"skill":123456}})j", "ask_host"},
          {R"j({"type":"tool_use","x":123456.0})j", accepted},
          {R"j({"type":"tool_use","x":123456e0})j", accepted},
          {R"j({"type":"tool_use","x":1234567890.5e-3})j", accepted},
          {R"j({"type":"tool_use","x":"1234567890"})j", accepted},
          // The literal ends where the number grammar ends, before a refused "." or "e".
          {R"j({"type":"tool_use","x":123456.})j", "ask_host"},
          {R"j({"type":"tool_use","x":123456e})j", "ask_host"},
          {R"j({"type":"tool_use","x":[01,123456]})j", "skip"},
          {R"j({"type":"text","x":123456})j", "skip"},
      },
      five);
  expect_lines({
      {R"j({"type":"tool_use","x":)j" + std::string(640, '7') + "}", accepted},
      {R"j({"type":"tool_use","x":)j" + std::string(641, '7') + "}", "ask_host"},
      {R"j({"type":"tool_use","x":)j" + std::string(5000, '7') + ".5}", accepted},
  });
}

TARNEL_ON_EVERY_PATH(ScanFields);
TARNEL_ON_EVERY_PATH(ScanGrammar);
TARNEL_ON_EVERY_PATH(ScanLimits);
TARNEL_ON_EVERY_PATH(ScanType);

}  // namespace
}  // namespace tarnel::transcript
