// The usage rules over tool-use records: skills, the package's MCP tools and
// its command-line subcommands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "transcript_scanner.h"

namespace tarnel::transcript {

inline constexpr std::u32string_view mcp_prefix = U"mcp__tarnel__";
inline constexpr std::u32string_view cli_prefix = U"tarnel ";

// What one tool-use record contributes.
struct Use {
  enum class Kind { skill, mcp_call, cli_call };
  Kind kind = Kind::skill;
  std::u32string name;        // skill name, MCP tool name less the prefix, or subcommand
  bool tarnel_skill = false;  // a skill whose name contains "tarnel"
};

// The use a record shows by the skill, MCP and shell rules, or nothing.
std::optional<Use> use_of(const ToolUse& record);

// Names in order of first appearance, without duplicates.
struct Tally {
  std::vector<std::u32string> skills, mcp_calls, cli_calls, tarnel_skills;
  void add(const Use& use);
};

}  // namespace tarnel::transcript
