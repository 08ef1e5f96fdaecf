#include "transcript_usage.h"

#include <algorithm>
#include <array>

#include "text.h"

namespace tarnel::transcript {

namespace {

// Whole words of a command that end its subcommand.
constexpr std::array<std::u32string_view, 5> shell_stops = {U"-", U"|", U";", U"&&", U"||"};

bool is_text(const Field& field, std::u32string_view value) {
  return field.kind == Field::Kind::text && field.text == value;
}

// The subcommand of a command line that starts with "tarnel ": at most two words
// after the first, up to the first flag or shell separator.
std::u32string subcommand(std::u32string_view command) {
  const std::vector<std::u32string_view> parts = text::split_whitespace(command);
  std::u32string subcmd;
  int collected = 0;
  for (std::size_t i = 1; i < parts.size() && collected < 2; ++i) {
    const std::u32string_view part = parts[i];
    if (part.front() == U'-' ||
        std::find(shell_stops.begin(), shell_stops.end(), part) != shell_stops.end())
      break;
    if (collected++ > 0) subcmd.push_back(U' ');
    subcmd.append(part);
  }
  return subcmd;
}

void add_once(std::vector<std::u32string>& names, const std::u32string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

}  // namespace

std::optional<Use> use_of(const ToolUse& record) {
  if (is_text(record.name, U"Skill")) {
    if (!record.input_is_object) return std::nullopt;
    const Field& skill_name = record.skill.truthy ? record.skill : record.command;
    if (skill_name.kind != Field::Kind::text) return std::nullopt;
    return Use{Use::Kind::skill, skill_name.text,
               skill_name.text.find(U"tarnel") != std::u32string::npos};
  }
  if (record.name.kind == Field::Kind::text && record.name.text.starts_with(mcp_prefix)) {
    std::u32string tool = record.name.text.substr(mcp_prefix.size());
    if (tool.empty()) return std::nullopt;
    return Use{Use::Kind::mcp_call, std::move(tool), false};
  }
  if (is_text(record.name, U"Bash")) {
    if (!record.input_is_object) return std::nullopt;
    const Field& command = record.command;
    if (command.kind != Field::Kind::text || !command.text.starts_with(cli_prefix))
      return std::nullopt;
    std::u32string subcmd = subcommand(command.text);
    if (subcmd.empty()) return std::nullopt;
    return Use{Use::Kind::cli_call, std::move(subcmd), false};
  }
  return std::nullopt;
}

void Tally::add(const Use& use) {
  switch (use.kind) {
    case Use::Kind::skill:
      add_once(skills, use.name);
      if (use.tarnel_skill) add_once(tarnel_skills, use.name);
      break;
    case Use::Kind::mcp_call:
      add_once(mcp_calls, use.name);
      break;
    case Use::Kind::cli_call:
      add_once(cli_calls, use.name);
      break;
  }
}

}  // namespace tarnel::transcript
