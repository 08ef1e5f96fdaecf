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
// The name is taken as cheaply as the line allows. In host text only its place
// is kept, so that the host string is made from the line at its own width (cut
// out of it when it holds no escapes); from UTF-8, which is read through a
// reused window, it is copied once, with escapes decoded and lone surrogates in
// their three-byte form. A subcommand, made of words, is always copied.
struct Use {
  enum class Kind { skill, mcp_call, cli_call };
  Kind kind = Kind::skill;
  bool in_line = false;            // the name is the string content [begin, end) of the line
  std::size_t begin = 0, end = 0;  // in_line: where
  bool escaped = false;            // in_line: the content holds escapes
  std::string utf8;                // !in_line: the name
  bool tarnel_skill = false;       // a skill whose name contains "tarnel"

  // The text field that holds the name (in_line).
  Field field() const noexcept { return {Field::Kind::text, end > begin, begin, end, escaped}; }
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
