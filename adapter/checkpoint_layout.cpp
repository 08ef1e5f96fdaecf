#include "adapter/checkpoint_layout.h"

#include <array>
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
  name.append(branch).append(U":").append(id.shard).append(U"/").append(id.rest).append(tail);
  return name;
}

}  // namespace

std::optional<std::string_view> checkpoint_id_from_trailers(std::string_view utf8) noexcept {
  const std::string_view id = text::trim(utf8);
  if (id.empty()) return std::nullopt;
  return id;
}

IdParts split_id(std::u32string_view id) noexcept {
  if (id.size() <= 2) return {id, {}};
  return {id.substr(0, 2), id.substr(2)};
}

std::array<std::u32string, 3> metadata_objects(std::u32string_view branch, std::u32string_view id) {
  const IdParts parts = split_id(id);
  return {object_name(branch, parts, U"/0/metadata.json"),
          object_name(branch, parts, U"/1/metadata.json"),
          object_name(branch, parts, U"/metadata.json")};
}

std::array<std::u32string, 2> transcript_objects(std::u32string_view branch,
                                                 std::u32string_view id) {
  const IdParts parts = split_id(id);
  return {object_name(branch, parts, U"/0/full.jsonl"),
          object_name(branch, parts, U"/1/full.jsonl")};
}

}  // namespace tarnel::checkpoint
