/*
 * Turns trailer output into a checkpoint id, and an id into the object names to try for its files.
 * Both name builders pass their table of tails to one template, which splits the id once and joins
 * the pieces anew for each tail.
 */
#include "adapter/checkpoint_layout.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/text.h"

namespace tarnel::checkpoint {

namespace {

std::u32string object_name(std::u32string_view branch, const IdParts& id,
                           std::u32string_view tail) {
  std::u32string name;
  name.reserve(branch.size() + id.shard.size() + id.rest.size() + tail.size() + 2);
  // Branch "b", id "a1b2c3" and tail "/metadata.json" give "b:a1/b2c3/metadata.json".
  name.append(branch).append(U":").append(id.shard).append(U"/").append(id.rest).append(tail);
  return name;
}

// One object name for each of `tails`, in order.
template <std::size_t N>
std::array<std::u32string, N> object_names(std::u32string_view branch, std::u32string_view id,
                                           const std::u32string_view (&tails)[N]) {
  const IdParts parts = split_id(id);
  std::array<std::u32string, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = object_name(branch, parts, tails[i]);
  return names;
}

}  // namespace

// The result is a view that owns no text, so the buffer behind `utf8` must outlive it.
std::optional<std::string_view> checkpoint_id_from_trailers(std::string_view utf8) noexcept {
  const std::string_view id = text::trim(utf8);
  if (id.empty()) return std::nullopt;
  return id;
}

IdParts split_id(std::u32string_view id) noexcept {
  // On an empty or one-character id, substr(2) would throw, which ends the process in a noexcept
  // function.
  if (id.size() <= 2) return {id, {}};
  return {id.substr(0, 2), id.substr(2)};
}

std::array<std::u32string, std::size(metadata_tails)> metadata_objects(std::u32string_view branch,
                                                                       std::u32string_view id) {
  return object_names(branch, id, metadata_tails);
}

std::array<std::u32string, std::size(transcript_tails)> transcript_objects(
    std::u32string_view branch, std::u32string_view id) {
  return object_names(branch, id, transcript_tails);
}

}  // namespace tarnel::checkpoint
