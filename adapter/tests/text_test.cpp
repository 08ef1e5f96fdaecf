// Text helpers.
#include "adapter/text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ios>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/tests/every_path.h"
#include "adapter/tests/text_support.h"

namespace tarnel {
namespace {

using text::decode_utf8;
using text::encode_utf8;
using text::is_valid_utf8;

// Strict UTF-8 by its definition: decode each sequence by its lead byte, then
// refuse forms longer than needed, surrogates and code points past U+10FFFF.
bool utf8_oracle(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // char may be signed, so each byte is widened through unsigned char; otherwise 0xC3 could
    // arrive as a negative number and pass the ASCII test below.
    const unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    }
    // The masks look only at the length prefix. Leads 0x80 to 0xBF and 0xF8 to 0xFF match none and
    // are refused at once, while C0, C1 and F5 to F7 pass here and fail the range test on the
    // finished code point.
    if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else return false;
    // This has to come before the loop, which reads s[i + k] without a bounds check of its own.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six low bits: E2 82 AC goes 0x2, then 0x82, then 0x20AC.
      cp = cp << 6 | (c & 0x3F);
    }
    // Indexed by len, the smallest code point that needs that many bytes. Entries 0 and 1 are
    // fillers, since ASCII never gets here. E0 9F BF decodes to 0x7FF, below 0x800, and is
    // refused.
    static constexpr std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < shortest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The UTF-8 check runs on every path of the kernels.
class Utf8Test : public OnEveryPath {};

TEST_P(Utf8Test, NamedCases) {
  struct Case {
    const char* name;
    // Converting a plain literal stops at its first NUL, so the case with a NUL inside passes its
    // length explicitly.
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"NUL inside", std::string("a\0b", 3), true},
      {"U+0080 and U+07FF", "\xC2\x80\xDF\xBF", true},
      {"overlong NUL", "\xC0\x80", false},
      {"overlong two-byte", "\xC1\xBF", false},
      {"overlong three-byte", "\xE0\x9F\xBF", false},
      {"U+0800", "\xE0\xA0\x80", true},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
      {"U+10000", "\xF0\x90\x80\x80", true},
      {"U+D7FF", "\xED\x9F\xBF", true},
      {"surrogate U+D800", "\xED\xA0\x80", false},
      {"surrogate U+DFFF", "\xED\xBF\xBF", false},
      {"surrogate pair as CESU-8", "\xED\xA0\xBD\xED\xB8\x80", false},
      {"U+E000 and U+FFFF", "\xEE\x80\x80\xEF\xBF\xBF", true},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"U+110000", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"byte FF", "\xFF", false},
      {"lone continuation", "\x80", false},
      {"truncated two-byte", "\xC3", false},
      {"truncated three-byte", "\xE2\x82", false},
      {"truncated four-byte", "\xF0\x9F\x98", false},
      {"ASCII in place of a continuation", "\xE2\x28\xA1", false},
      {"last continuation missing", "\xF0\x9F\x98\x28", false},
      // After the eight-bytes-at-a-time ASCII skip.
      {"after long ASCII", "abcdefghijklmnop\xC3\xA9", true},
      {"truncated after long ASCII", "abcdefghijklmnop\xC3", false},
      {"continuation after long ASCII", "abcdefgh\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
}

TEST_P(Utf8Test, AgreesWithTheDefinition) {
  // Every string of up to three bytes ...
  std::string s;
  for (std::uint32_t v = 0; v < (1u << 24); ++v) {
    // Bytes go in high to low, so dropping leading bytes with skip leaves the low bytes of v as
    // the shorter string.
    s.assign({char(v >> 16), char(v >> 8), char(v)});
    for (std::size_t skip = 0; skip < 3; ++skip) {
      const std::string_view tail = std::string_view(s).substr(skip);
      // A shorter tail is tested only when the dropped bytes are zero. For v = 0x00C280, skip 1
      // tests C2 80, and skip 2 breaks because 0xC280 >> 8 is not zero. The empty string is never
      // reached here; NamedCases has it.
      if (skip > 0 && (v >> (8 * (3 - skip))) != 0) break;  // shorter strings once
      // ASSERT ends the test at the first mismatch; EXPECT would go on through millions of strings
      // and could report each one.
      ASSERT_EQ(is_valid_utf8(tail), utf8_oracle(tail)) << std::hex << v << " skip " << skip;
    }
  }
  // ... and random mixtures of ASCII runs and high bytes, some near the edges
  // of the valid ranges.
  std::mt19937 rng(12345);
  // These are the bytes where validity flips: 8F/90 bounds the second byte after F4 and F0, 9F/A0
  // the one after ED and E0, and the rest are the first and last leads and continuations.
  const unsigned char edges[] = {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  for (int round = 0; round < 200000; ++round) {
    s.clear();
    const int length = int(rng() % 40);
    for (int k = 0; k < length; ++k) {
      switch (rng() % 3) {
        case 0:
          s.push_back(char('a' + rng() % 26));
          break;
        case 1:
          s.push_back(char(edges[rng() % std::size(edges)]));
          break;
        default:
          s.push_back(char(rng()));
          break;
      }
    }
    ASSERT_EQ(is_valid_utf8(s), utf8_oracle(s)) << ::testing::PrintToString(s);
    // The round trip holds only for valid input, so the oracle gates it.
    if (utf8_oracle(s)) {
      ASSERT_EQ(encode_utf8(decode_utf8(s)), s);
    }
  }
}

// Every fault, and every valid form, at every offset of the vector blocks and
// across their edges, with ASCII or multi-byte text around it, and at the very
// end, where a sequence is cut off.
TEST_P(Utf8Test, AtEveryBlockOffset) {
  // No expected verdict is stored, as the oracle gives it for the whole string. The last two
  // pieces are complete sequences followed by one continuation byte too many.
  const std::string pieces[] = {
      "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEF\xBF\xBF", "\xF0\x90\x80\x80",
      "\xF4\x8F\xBF\xBF",
      // faults
      "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF",
      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\x80", "\xBF\xBF", "\xC3", "\xE2\x82",
      "\xF0\x9F\x98", "\xE2\x28\xA1", "\xF0\x9F\x98\x28", "\xC2\x80\x80", "\xF0\x90\x80\x80\x80"};
  const std::string fillers[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (const std::string& filler : fillers) {
    for (const std::string& piece : pieces) {
      // Whole fillers are appended, so a longer one can overshoot `before` and repeat a position.
      // Only the one-byte filler puts the piece at every offset from 0 to 140.
      for (std::size_t before = 0; before <= 140; ++before) {
        std::string s;
        while (s.size() < before) s += filler;
        s += piece;
        // First check: the piece ends the string, so a truncated sequence meets the end of input
        // rather than a wrong byte.
        ASSERT_EQ(is_valid_utf8(s), utf8_oracle(s)) << ::testing::PrintToString(s);
        // Measured after the piece, so at least 70 bytes follow it whatever its offset.
        const std::size_t head = s.size();
        while (s.size() < head + 70) s += filler;
        ASSERT_EQ(is_valid_utf8(s), utf8_oracle(s)) << ::testing::PrintToString(s);
      }
    }
  }
  // Long random mixtures, most bytes ASCII as in real output.
  std::mt19937 rng(777);
  std::string s;
  for (int round = 0; round < 20000; ++round) {
    s.clear();
    const int length = int(rng() % 300);
    while (int(s.size()) < length) {
      // Of 64 equal draws, 40 add a letter, 12 a whole multi-byte character and 12 a single byte
      // from 0x80 to 0xFF, which usually breaks the string.
      const unsigned r = rng() % 64;
      if (r < 40) s.push_back(char('a' + rng() % 26));
      else if (r < 52) s += fillers[1 + rng() % 3];
      else s.push_back(char(0x80 + rng() % 0x80));
    }
    ASSERT_EQ(is_valid_utf8(s), utf8_oracle(s)) << ::testing::PrintToString(s);
  }
}

TARNEL_ON_EVERY_PATH(Utf8Test);

TEST(Utf8Codec, DecodesAndEncodesEveryLength) {
  const std::string bytes = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
  const std::u32string points = U"a\u00E9\u20AC\U0001F600\U0010FFFF";
  EXPECT_TRUE(decode_utf8(bytes) == points);
  EXPECT_EQ(encode_utf8(points), bytes);
  // The encoder does not refuse a surrogate: it writes the plain three-byte form, which
  // is_valid_utf8 rejects. Its output is therefore valid UTF-8 only if the code points are.
  EXPECT_EQ(encode_utf8(std::u32string(1, char32_t(0xD800))), "\xED\xA0\x80");
}

TEST(LineEndsTest, CrLfThenLoneCrBecomeLf) {
  struct Case {
    std::string in, out;
  };
  // A CR pairs only with an LF right after it. In "a\r\r\nb" the first CR stands alone and the
  // second joins the LF, giving two line ends; "\n\r" is also two.
  const Case cases[] = {
      {"", ""},
      {"no line ends", "no line ends"},
      {"a\nb\n", "a\nb\n"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\rb\r", "a\nb\n"},
      {"a\r\r\nb", "a\n\nb"},
      {"\n\r", "\n\n"},
      {"\r\r", "\n\n"},
      {"\r\n\r\n", "\n\n"},
      {"x\r\n\ry\n\r\n", "x\n\ny\n\n"},
  };
  for (const Case& c : cases) {
    std::string buffer = c.in;
    // The translation works in place and returns the new length. The bytes past it are leftovers,
    // so the buffer must be cut to that length before comparing.
    buffer.resize(text::translate_line_ends(buffer.data(), buffer.size()));
    EXPECT_EQ(buffer, c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(TrimTest, HostWhitespaceOnlyAtTheEnds) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // Trimming from the back has to recognise whole sequences: matching only the final byte A0 would
  // cut U+0160 (C5 A0) in half.
  const Case cases[] = {
      {"empty", "", ""},
      {"all whitespace", " \t\n\v\f\r\x1C\x1D\x1E\x1F", ""},
      {"ASCII", "\t id \r\n", "id"},
      {"inner kept", " a b\n", "a b"},
      {"U+0085 NEL", "\xC2\x85id\xC2\x85", "id"},
      {"U+00A0 no-break space", "\xC2\xA0id\xC2\xA0", "id"},
      {"U+1680, U+2000, U+200A", "\xE1\x9A\x80\xE2\x80\x80id\xE2\x80\x8A", "id"},
      {"U+2028, U+2029, U+202F, U+205F", "\xE2\x80\xA8\xE2\x80\xA9id\xE2\x80\xAF\xE2\x81\x9F",
       "id"},
      {"U+3000 ideographic space", "\xE3\x80\x80id\xE3\x80\x80", "id"},
      {"U+001C..U+001F", "\x1C\x1Fid\x1D\x1E", "id"},
      // Look-alikes that are not whitespace.
      {"U+200B zero-width space", "\xE2\x80\x8Bid\xE2\x80\x8B", "\xE2\x80\x8Bid\xE2\x80\x8B"},
      {"U+FEFF byte-order mark", "\xEF\xBB\xBFid\xEF\xBB\xBF", "\xEF\xBB\xBFid\xEF\xBB\xBF"},
      {"U+180E Mongolian vowel separator", "\xE1\xA0\x8Eid", "\xE1\xA0\x8Eid"},
      {"U+0008 and U+001B", "\x08id\x1B", "\x08id\x1B"},
      {"U+0084 and U+0086", "\xC2\x84id\xC2\x86", "\xC2\x84id\xC2\x86"},
      // Letters whose last byte equals the last byte of a space.
      {"U+0160 ends like U+00A0", " a\xC5\xA0 ", "a\xC5\xA0"},
      {"U+0105 ends like U+0085",
       "\xC4\x85"
       "a\xC4\x85\n",
       "\xC4\x85"
       "a\xC4\x85"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.name;
}

TEST(SplitTest, Lines) {
  using Lines = std::vector<std::string_view>;
  // There is always one more line than there are LFs, so empty input gives one empty line and a
  // final LF gives an empty last line.
  EXPECT_EQ(text::split_lines(""), Lines{""});
  EXPECT_EQ(text::split_lines("a"), Lines{"a"});
  // The outer parentheses keep the comma within the braces from splitting the macro's arguments.
  EXPECT_EQ(text::split_lines("a\n"), (Lines{"a", ""}));
  EXPECT_EQ(text::split_lines("\n"), (Lines{"", ""}));
  EXPECT_EQ(text::split_lines("a\n\nb"), (Lines{"a", "", "b"}));
  // Only LF separates lines; a CR before it stays in the piece.
  EXPECT_EQ(text::split_lines("a\r\nb"), (Lines{"a\r", "b"}));
}

TEST(SplitTest, Whitespace) {
  auto split = [](std::u32string_view s) {
    std::vector<std::string> parts;
    for (const auto part : text::split_whitespace(s)) parts.push_back(encode_utf8(part));
    return parts;
  };
  using Pieces = std::vector<std::string>;
  // Unlike split_lines, empty or all-whitespace input gives no pieces at all.
  EXPECT_EQ(split(U""), Pieces{});
  EXPECT_EQ(split(U" \t\u3000"), Pieces{});
  EXPECT_EQ(split(U"one"), Pieces{"one"});
  // A run of whitespace counts as one separator, and the leading and trailing runs add no empty
  // pieces.
  EXPECT_EQ(split(U"  a  b\u3000c\u0085"), (Pieces{"a", "b", "c"}));
  // The literal is split because b is a hex digit and would be read as part of the \x1C escape.
  EXPECT_EQ(split(U"a\x1C"
                  U"b\u00A0c"),
            (Pieces{"a", "b", "c"}));
  // U+200B and U+FEFF are not separators: the first stays inside its piece, and the second forms a
  // piece by itself.
  EXPECT_EQ(split(U"a\u200Bb \uFEFF"), (Pieces{"a\xE2\x80\x8B"
                                               "b",
                                               "\xEF\xBB\xBF"}));
}

}  // namespace
}  // namespace tarnel
