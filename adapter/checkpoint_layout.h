// Where a checkpoint's files lie on the checkpoint branch, and how a commit's
// trailer names its checkpoint.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::checkpoint {

// The branch that holds the checkpoints: the initial value of the module's
// CHECKPOINT_BRANCH, which the object names take as it stands at each query.
inline constexpr std::string_view branch_name = "entire/checkpoints/v1";

// How long each git query may take before it is given up: the branch probe, the
// trailer lookup and the metadata reads are small; a transcript may be large.
inline constexpr std::chrono::seconds query_timeout{5};
inline constexpr std::chrono::seconds transcript_timeout{10};

// The format that makes `git log -1` print the values of a commit's
// Entire-Checkpoint trailers, one per line.
inline constexpr std::string_view trailer_format =
    "--format=%(trailers:key=Entire-Checkpoint,valueonly)";

// A commit hash that starts with "-" would reach git as an option: it is refused
// without asking git.
constexpr bool looks_like_option(std::u32string_view commit_hash) noexcept {
  return !commit_hash.empty() && commit_hash.front() == U'-';
}

// The checkpoint id in the trailer query's output (valid UTF-8): the output
// without host whitespace at either end, or nothing when that leaves no text.
std::optional<std::string_view> checkpoint_id_from_trailers(std::string_view utf8) noexcept;

// A checkpoint id cut by code points: the first two as the shard, the others as
// the rest (an id of one or two code points is all shard).
struct IdParts {
  std::u32string_view shard;
  std::u32string_view rest;
};
IdParts split_id(std::u32string_view id) noexcept;

// The tails of a checkpoint's files, in the order they are tried: the
// per-session metadata at index 0, then 1, then the aggregated root; the
// per-session transcript at index 0, then 1.
inline constexpr std::u32string_view metadata_tails[] = {U"/0/metadata.json", U"/1/metadata.json",
                                                         U"/metadata.json"};
inline constexpr std::u32string_view transcript_tails[] = {U"/0/full.jsonl", U"/1/full.jsonl"};

// Object names for `git show`, one for each tail in its order: branch, ":",
// then shard + "/" + rest + the tail, by plain concatenation.
std::array<std::u32string, std::size(metadata_tails)> metadata_objects(std::u32string_view branch,
                                                                       std::u32string_view id);
std::array<std::u32string, std::size(transcript_tails)> transcript_objects(
    std::u32string_view branch, std::u32string_view id);

}  // namespace tarnel::checkpoint
