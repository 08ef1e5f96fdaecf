#include "transcript_usage.h"

#include <algorithm>
#include <array>

#include "text.h"

namespace tarnel::transcript {

namespace {

// Whole words of a command that end its subcommand, besides any word that
// starts with "-" (a flag, or "-" itself).
constexpr std::array<std::string_view, 4> shell_stops = {"|", ";", "&&", "||"};

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | c >> 6));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | c >> 12));
    out.push_back(char(0x80 | (c >> 6 & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | c >> 18));
    out.push_back(char(0x80 | (c >> 12 & 0x3F)));
    out.push_back(char(0x80 | (c >> 6 & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

bool is_text(const Field& field) { return field.kind == Field::Kind::text; }

// Reads the ASCII `word` from `text`; false at the first code point that differs.
bool read_word(FieldText& text, std::string_view word) {
  char32_t c;
  for (const char w : word)
    if (!text.next(c) || c != char32_t(static_cast<unsigned char>(w))) return false;
  return true;
}

bool text_equals(const Field& field, const Line& line, std::string_view word) {
  if (!is_text(field)) return false;
  FieldText text(field, line);
  char32_t c;
  return read_word(text, word) && !text.next(c);
}

bool starts_with(const Field& field, const Line& line, std::string_view prefix) {
  if (!is_text(field)) return false;
  FieldText text(field, line);
  return read_word(text, prefix);
}

// Whether the text holds "tarnel". Its first letter occurs nowhere else in it,
// so a mismatch can only restart the match at a "t".
bool mentions_tarnel(const Field& field, const Line& line) {
  constexpr std::u32string_view word = U"tarnel";
  FieldText text(field, line);
  std::size_t matched = 0;
  for (char32_t c; text.next(c);) {
    if (c == word[matched]) {
      if (++matched == word.size()) return true;
    } else {
      matched = c == word[0] ? 1 : 0;
    }
  }
  return false;
}

// The use named by the text `field` less its first `skip` code points.
Use named(Use::Kind kind, const Field& field, const Line& line, std::size_t skip) {
  Use use;
  use.kind = kind;
  FieldText text(field, line);
  char32_t c;
  for (std::size_t i = 0; i < skip; ++i) text.next(c);
  if (line.form != Line::Form::utf8) {
    use.in_line = true;
    use.begin = text.position();
    use.end = field.end;
    use.escaped = field.escaped;
  } else if (!field.escaped) {
    use.utf8.assign(static_cast<const char*>(line.data) + text.position(),
                    field.end - text.position());
  } else {
    while (text.next(c)) append_utf8(use.utf8, c);
  }
  return use;
}

// The subcommand of a command line that starts with "tarnel ": at most two words
// after the first, up to the first flag or shell separator, joined by a space.
std::string subcommand(const Field& command, const Line& line) {
  FieldText text(command, line);
  read_word(text, cli_prefix);
  std::string subcmd, word;
  int collected = 0;
  bool more = true;
  while (more && collected < 2) {
    word.clear();
    char32_t c = 0;
    while ((more = text.next(c)) && text::is_space(c)) {
    }
    if (!more) break;
    do append_utf8(word, c);
    while ((more = text.next(c)) && !text::is_space(c));
    if (word.front() == '-' ||
        std::find(shell_stops.begin(), shell_stops.end(), word) != shell_stops.end())
      break;
    if (collected++ > 0) subcmd.push_back(' ');
    subcmd += word;
  }
  return subcmd;
}

void add_once(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

}  // namespace

std::optional<Use> use_of(const ToolUse& record, const Line& line) {
  if (text_equals(record.name, line, "Skill")) {
    if (!record.input_is_object) return std::nullopt;
    const Field& skill_name = record.skill.truthy ? record.skill : record.command;
    if (!is_text(skill_name)) return std::nullopt;
    Use use = named(Use::Kind::skill, skill_name, line, 0);
    use.tarnel_skill = mentions_tarnel(skill_name, line);
    return use;
  }
  if (starts_with(record.name, line, mcp_prefix)) {
    Use use = named(Use::Kind::mcp_call, record.name, line, mcp_prefix.size());
    if (use.in_line ? use.begin == use.end : use.utf8.empty()) return std::nullopt;
    return use;
  }
  if (text_equals(record.name, line, "Bash")) {
    if (!record.input_is_object || !starts_with(record.command, line, cli_prefix))
      return std::nullopt;
    Use use;
    use.kind = Use::Kind::cli_call;
    use.utf8 = subcommand(record.command, line);
    if (use.utf8.empty()) return std::nullopt;
    return use;
  }
  return std::nullopt;
}

std::string name_of(const Use& use, const Line& line) {
  if (!use.in_line) return use.utf8;
  std::string name;
  FieldText text(use.field(), line);
  for (char32_t c; text.next(c);) append_utf8(name, c);
  return name;
}

void Tally::add(const Use& use, const Line& line) {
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

}  // namespace tarnel::transcript
