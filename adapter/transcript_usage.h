// The usage rules over tool-use records: skills, the package's MCP tools and
// its command-line subcommands.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcript_scanner.h"

namespace tarnel::transcript {

inline constexpr std::string_view mcp_prefix = "mcp__tarnel__";
inline constexpr std::string_view cli_prefix = "tarnel ";

// What one tool-use record contributes.
//
// The name is taken as cheaply as the line allows: when it is a run of the
// line's own units (no escapes, and the line is host text), only its place is
// kept, so the host string is cut from the line at its own width; otherwise it
// is decoded once into UTF-8, with lone surrogates in their three-byte form.
struct Use {
  enum class Kind { skill, mcp_call, cli_call };
  Kind kind = Kind::skill;
  bool in_line = false;            // the name is the units [begin, end) of the line
  std::size_t begin = 0, end = 0;  // in_line: where
  std::string utf8;                // !in_line: the name
  bool tarnel_skill = false;       // a skill whose name contains "tarnel"
};

// The use a record scanned from `line` shows by the skill, MCP and shell rules,
// or nothing.
std::optional<Use> use_of(const ToolUse& record, const Line& line);

// The name of a use found in `line`, as UTF-8 (lone surrogates in the
// three-byte form).
std::string name_of(const Use& use, const Line& line);

// Names in order of first appearance, without duplicates.
struct Tally {
  std::vector<std::string> skills, mcp_calls, cli_calls, tarnel_skills;
  void add(const Use& use, const Line& line);
};

}  // namespace tarnel::transcript
