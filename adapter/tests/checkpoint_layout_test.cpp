// The checkpoint layout: the id from the trailer query's output, its cut into
// shard and rest, and the object names tried for a checkpoint's files.
#include "adapter/checkpoint_layout.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "adapter/tests/text_support.h"

namespace tarnel {
namespace {

using text::encode_utf8;

TEST(CheckpointIdTest, FromTrailerOutput) {
  using checkpoint::checkpoint_id_from_trailers;
  // Output with nothing left after trimming gives nullopt, not an empty id, so a caller can tell a
  // missing trailer from a value.
  EXPECT_EQ(checkpoint_id_from_trailers("\n"), std::nullopt);
  EXPECT_EQ(checkpoint_id_from_trailers(""), std::nullopt);
  // U+00A0 and U+3000: trimming covers Unicode white space as well as ASCII, so this counts as
  // blank.
  EXPECT_EQ(checkpoint_id_from_trailers("\xC2\xA0\xE3\x80\x80\n"), std::nullopt);
  EXPECT_EQ(checkpoint_id_from_trailers("abcdef012345\n\n"), "abcdef012345");
  // Only the ends are trimmed; the newline between two values stays inside the id.
  EXPECT_EQ(checkpoint_id_from_trailers(" first\nsecond \n\n"), "first\nsecond");
  // U+200B has no width but is not white space in Unicode, so it survives as an id.
  EXPECT_EQ(checkpoint_id_from_trailers("\xE2\x80\x8B\n"), "\xE2\x80\x8B");
}

TEST(CheckpointIdTest, SplitByCodePoints) {
  // The id is held in code points and the expected parts in UTF-8 bytes, so a cut made by bytes
  // would show.
  struct Case {
    std::u32string id;
    std::string shard, rest;
  };
  // The shard is the first two code points, or fewer if the id is shorter. For U+00E9 U+00FC
  // U+20AC x that is four bytes, C3 A9 C3 BC; a cut after two bytes would leave only U+00E9.
  const Case cases[] = {
      {U"", "", ""},
      {U"a", "a", ""},
      {U"ab", "ab", ""},
      {U"abc", "ab", "c"},
      {U"abcdef", "ab", "cdef"},
      {U"\u00E9\u00FC\u20ACx", "\xC3\xA9\xC3\xBC",
       "\xE2\x82\xAC"
       "x"},
      {U"\U0001F600\U0001F600\U0001F600", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {U" a/b ", " a", "/b "},  // used as cut, nothing trimmed or removed
  };
  for (const Case& c : cases) {
    const checkpoint::IdParts parts = checkpoint::split_id(c.id);
    EXPECT_EQ(encode_utf8(parts.shard), c.shard) << encode_utf8(c.id);
    EXPECT_EQ(encode_utf8(parts.rest), c.rest) << encode_utf8(c.id);
  }
}

TEST(CheckpointIdTest, ObjectNamesInQueryOrder) {
  // Keeps the order of the objects, so the comparisons below check sequence and count as well as
  // spelling.
  auto names = [](const auto& objects) {
    std::vector<std::string> out;
    for (const auto& o : objects) out.push_back(encode_utf8(o));
    return out;
  };
  using Names = std::vector<std::string>;
  const std::u32string branch = U"entire/checkpoints/v1";
  EXPECT_EQ(names(checkpoint::metadata_objects(branch, U"abcdef")),
            (Names{"entire/checkpoints/v1:ab/cdef/0/metadata.json",
                   "entire/checkpoints/v1:ab/cdef/1/metadata.json",
                   "entire/checkpoints/v1:ab/cdef/metadata.json"}));
  // Unlike the metadata, a transcript has no third name without the 0 or 1 directory.
  EXPECT_EQ(names(checkpoint::transcript_objects(branch, U"abcdef")),
            (Names{"entire/checkpoints/v1:ab/cdef/0/full.jsonl",
                   "entire/checkpoints/v1:ab/cdef/1/full.jsonl"}));
  // A two-character id leaves the rest empty, and the double slash is kept.
  EXPECT_EQ(names(checkpoint::metadata_objects(branch, U"ab")),
            (Names{"entire/checkpoints/v1:ab//0/metadata.json",
                   "entire/checkpoints/v1:ab//1/metadata.json",
                   "entire/checkpoints/v1:ab//metadata.json"}));
  EXPECT_EQ(names(checkpoint::transcript_objects(U"other", U"ab")),
            (Names{"other:ab//0/full.jsonl", "other:ab//1/full.jsonl"}));
}

}  // namespace
}  // namespace tarnel
