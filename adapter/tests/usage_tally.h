// Test support: the names of the uses found in a transcript, kept as the
// module's lists keep them.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "adapter/text.h"
#include "adapter/transcript_scanner.h"
#include "adapter/transcript_usage.h"

namespace tarnel::transcript {

// The name of a use found in `line`, as UTF-8 (lone surrogates in the
// three-byte form).
inline std::string name_of(const Use& use, const Line& line) {
  if (!use.in_line) return use.utf8;
  std::string name;
  FieldText text(use.field(), line);
  for (char32_t c; text.next(c);) text::append_utf8(name, c);
  return name;
}

// Names in order of first appearance, without duplicates.
struct Tally {
  std::vector<std::string> skills, mcp_calls, cli_calls, tarnel_skills;

  void add(const Use& use, const Line& line) {
    const std::string name = name_of(use, line);
    switch (use.kind) {
      case Use::Kind::skill:
        add_once(skills, name);
        if (use.tarnel_skill) add_once(tarnel_skills, name);
        break;
      case Use::Kind::mcp_call:
        add_once(mcp_calls, name);
        break;
      case Use::Kind::cli_call:
        add_once(cli_calls, name);
        break;
    }
  }

 private:
  static void add_once(std::vector<std::string>& names, const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
};

}  // namespace tarnel::transcript
