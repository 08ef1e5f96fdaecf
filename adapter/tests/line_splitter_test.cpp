// The incremental line splitter against the whole-output reading it stands in
// for, with the output cut into pieces at every place.
#include "adapter/line_splitter.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/tests/text_support.h"
#include "adapter/text.h"

namespace tarnel::text {
namespace {

using Lines = std::vector<std::string>;

// What reading the whole output gives: nothing when it is not valid UTF-8,
// else the lines of the translated, trimmed text that hold more than
// whitespace.
std::optional<Lines> whole_reading(std::string output) {
  if (!is_valid_utf8(output)) return std::nullopt;
  output.resize(translate_line_ends(output.data(), output.size()));
  Lines lines;
  for (const std::string_view line : split_lines(trim(output)))
    if (!trim(line).empty()) lines.emplace_back(line);
  return lines;
}

// The splitter fed `output` in pieces ending at `cuts`, then finished: with
// the output growing in one buffer, or, with `release`, in a window that loses
// what the splitter releases after each piece.
std::optional<Lines> split_with(const std::string& output, const std::vector<std::size_t>& cuts,
                                bool release) {
  LineSplitter splitter;
  Lines lines;
  const LineSplitter::OnLine keep = [&lines](std::string_view line) { lines.emplace_back(line); };
  const std::string_view whole = output;
  std::size_t dropped = 0;
  for (const std::size_t cut : cuts) {
    if (!splitter.feed(whole.substr(dropped, cut - dropped), keep)) return std::nullopt;
    if (release) dropped += splitter.release();
  }
  if (!splitter.finish(whole.substr(dropped), keep)) return std::nullopt;
  return lines;
}

// Both ways of feeding, which must agree.
std::optional<Lines> split_in_pieces(const std::string& output,
                                     const std::vector<std::size_t>& cuts) {
  const std::optional<Lines> kept = split_with(output, cuts, false);
  EXPECT_EQ(split_with(output, cuts, true), kept) << "in a window";
  return kept;
}

const std::string kNel = "\xC2\x85";       // U+0085, host whitespace, not JSON whitespace
const std::string kLsep = "\xE2\x80\xA8";  // U+2028
const std::string kIdeo = "\xE3\x80\x80";  // U+3000

struct Case {
  const char* name;
  std::string output;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"empty", ""},
      {"only whitespace", " \r\n\t\x0b\x0c\x1c" + kNel + kIdeo},
      {"lf", "{a}\n{b}\n"},
      {"crlf", "{a}\r\n{b}\r\n"},
      {"lone cr", "{a}\r{b}\r{c}"},
      {"mixed ends", "{a}\r\r\n{b}\n\r{c}\r"},
      {"blank and whitespace lines", "\n{a}\n\n   \n{b}\n\t\n\n"},
      {"host whitespace at both ends",
       "\x1c\x1d" + kNel + " {a}\n{b}" + kNel + "\x1f" + kLsep + "\n \n"},
      {"whitespace at inner line ends stays", "{a}\x1c\n\x1c{b}" + kNel + "\n" + kLsep + "{c}\x1c"},
      {"last line holds whitespace before its end", "{a}\n{b} \x1c c\x1c\r\n"},
      {"non-ascii", "caf\xC3\xA9\n\xE4\xB8\xAD\r\n\xF0\x9F\x98\x80 " + kIdeo},
      {"whitespace-only last lines", "{a}\n" + kNel + "\n\x1c\r\n" + kIdeo},
      {"single line without end", "  {a}  "},
      {"invalid late", "{a}\n{b}\n\xFF{c}\n"},
      {"invalid in the last line", "{a}\n{b}\xE2\x82"},
      {"invalid in whitespace-only line", "{a}\n \xC0\xAF \n{b}"},
      {"encoded surrogate", "{a}\n\xED\xA0\x80"},
  };
  return all;
}

TEST(LineSplitterTest, OneFeedMatchesTheWholeReading) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_in_pieces(c.output, {c.output.size()}), whole_reading(c.output));
    EXPECT_EQ(split_in_pieces(c.output, {}), whole_reading(c.output));  // finish alone
  }
}

TEST(LineSplitterTest, EveryCutMatchesTheWholeReading) {
  // Two pieces cut at every place, and one byte at a time: a line end, a
  // multi-byte sequence or a CR LF split between reads changes nothing.
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto expected = whole_reading(c.output);
    std::vector<std::size_t> bytewise;
    for (std::size_t cut = 0; cut <= c.output.size(); ++cut) {
      EXPECT_EQ(split_in_pieces(c.output, {cut}), expected) << "cut at " << cut;
      bytewise.push_back(cut);
    }
    EXPECT_EQ(split_in_pieces(c.output, bytewise), expected);
  }
}

TEST(LineSplitterTest, RandomOutputsInRandomPieces) {
  // Outputs built from line ends, whitespace, record-like text, non-ASCII
  // and an occasional bad byte; long enough for the vector search.
  const std::vector<std::string> parts = {"\n",       "\r",
                                          "\r\n",     " ",
                                          "\t",       "\x1c",
                                          kNel,       kLsep,
                                          kIdeo,      "{\"type\":\"tool_use\"}",
                                          "x",        "abcdefghijklmnopqrstuvwxyz",
                                          "\xC3\xA9", "\xF0\x9F\x98\x80",
                                          "\xFF"};
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string output;
    const int count = int(random() % 40);
    for (int i = 0; i < count; ++i) {
      const std::size_t k = random() % parts.size();
      if (k + 1 == parts.size() && random() % 8 != 0) continue;  // bad bytes are rare
      output += parts[k];
    }
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < output.size(); at += 1 + random() % 24) cuts.push_back(at);
    ASSERT_EQ(split_in_pieces(output, cuts), whole_reading(output))
        << testing::PrintToString(output);
  }
}

TEST(LineSplitterTest, ReleasesAllButTheHeldLineAndTheOneBeingRead) {
  LineSplitter splitter;
  Lines lines;
  const LineSplitter::OnLine keep = [&lines](std::string_view line) { lines.emplace_back(line); };
  // "{a}" is handed on once "{b}" shows content; "{b}" is held, "{c" is being read.
  std::string window = "{a}\n\n{b}\n{c";
  ASSERT_TRUE(splitter.feed(window, keep));
  EXPECT_EQ(lines, Lines{"{a}"});
  const std::size_t released = splitter.release();
  EXPECT_EQ(window.substr(released), "{b}\n{c");
  window = window.substr(released) + "}\n";
  ASSERT_TRUE(splitter.finish(window, keep));
  EXPECT_EQ(lines, (Lines{"{a}", "{b}", "{c}"}));
}

TEST(LineSplitterTest, InvalidOutputStaysRefused) {
  LineSplitter splitter;
  const LineSplitter::OnLine ignore = [](std::string_view) {};
  const std::string output = "{a}\n\xFF\n{b}\n{c}\n";
  EXPECT_FALSE(splitter.feed(std::string_view(output).substr(0, 6), ignore));
  EXPECT_FALSE(splitter.feed(output, ignore));
  EXPECT_FALSE(splitter.finish(output, ignore));
}

}  // namespace
}  // namespace tarnel::text
