// The usage rules over tool-use records: skills, the package's MCP tools and
// its command-line subcommands.
//
// The rules are written once, in `apply_usage_rules`, against an accessor that
// answers the few questions they ask of one record. The native scan asks them
// of the fields it found in a line (`use_of`); the binding asks them of the
// host objects a replaced decoder returned, through those objects' own methods.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/transcript_scanner.h"

namespace tarnel::transcript {

inline constexpr std::string_view tool_use_type = "tool_use";
inline constexpr std::string_view skill_tool = "Skill";
inline constexpr std::string_view shell_tool = "Bash";
inline constexpr std::string_view mcp_prefix = "mcp__tarnel__";
inline constexpr std::string_view cli_prefix = "tarnel ";
inline constexpr std::string_view tarnel_word = "tarnel";
// Whole words of a command that end its subcommand, as does any word that
// starts with the flag prefix.
inline constexpr std::array<std::string_view, 5> shell_stops = {"-", "|", ";", "&&", "||"};
inline constexpr std::string_view flag_prefix = "-";
inline constexpr std::size_t max_subcommand_words = 2;
// Every text the rules compare with or search for, for an accessor that makes
// its own strings of them once.
inline constexpr std::array<std::string_view, 7> rule_words = {
    tool_use_type, skill_tool, shell_tool, mcp_prefix, cli_prefix, tarnel_word, flag_prefix};

// The keys the rules read: `name` and `input` of the record, `skill` and
// `command` of its input.
enum class Key { name, input, skill, command };

inline constexpr std::array<Key, 4> keys = {Key::name, Key::input, Key::skill, Key::command};

constexpr const char* key_name(Key key) noexcept {
  constexpr std::array<const char*, 4> names = {"name", "input", "skill", "command"};
  return names[static_cast<std::size_t>(key)];
}

// The answer to a question about a value. `failed`: the accessor could not
// answer (on the host side an exception is set), and the rules stop there.
enum class Answer { no, yes, failed };

// What the rules ask of one record. `Value` is a value read from the record,
// `Text` a text the rules make from one (a word of a command, or the joined
// subcommand), `Words` the words of a command being walked with those kept so
// far. Operations that make something return false when they failed. The texts
// in the questions are ASCII, and prefixes are counted in code points.
template <class A>
concept RecordAccess = requires(A& a, const typename A::Value& value, typename A::Value& out,
                                typename A::Text& text, const typename A::Text& word,
                                typename A::Words& words, std::string_view s, Key key) {
  // Whether the record's type differs from `s` (the host's `!=`).
  { a.type_differs(s) } -> std::same_as<Answer>;
  // A key of the record, and a key of its input (the objects' own lookup).
  { a.get(key, out) } -> std::same_as<bool>;
  { a.get(value, key, out) } -> std::same_as<bool>;
  { a.is_object(value) } -> std::same_as<bool>;
  { a.is_text(value) } -> std::same_as<bool>;
  { a.truthy(value) } -> std::same_as<Answer>;
  { a.equals(value, s) } -> std::same_as<Answer>;
  { a.starts_with(value, s) } -> std::same_as<Answer>;
  // The text `value` less its first s.size() code points.
  { a.without_prefix(value, s, out) } -> std::same_as<bool>;
  { a.contains(value, s) } -> std::same_as<Answer>;
  // The whitespace-separated words of `value` after its first, to walk.
  { a.words_after_first(value, words) } -> std::same_as<bool>;
  // The next word; no after the last.
  { a.next_word(words, text) } -> std::same_as<Answer>;
  // Whether the word is one of shell_stops.
  { a.is_shell_stop(word) } -> std::same_as<Answer>;
  { a.starts_with(word, s) } -> std::same_as<Answer>;
  // Keeps the word; how many were kept; the kept words joined by a space.
  { a.keep(words, text) } -> std::same_as<bool>;
  { a.kept(words) } -> std::same_as<std::size_t>;
  { a.join(words, text) } -> std::same_as<bool>;
  { a.truthy(word) } -> std::same_as<Answer>;
  // The names found, each as soon as the rules settle it.
  { a.record_skill(value) } -> std::same_as<bool>;
  { a.record_tarnel_skill(value) } -> std::same_as<bool>;
  { a.record_mcp_call(value) } -> std::same_as<bool>;
  { a.record_cli_call(text) } -> std::same_as<bool>;
};

namespace rules {

// Goes on with `then` after a yes; a no settles the record (true), a failure
// ends the rules (false).
template <class Then>
bool on_yes(Answer answer, Then&& then) {
  if (answer == Answer::failed) return false;
  return answer == Answer::no || then();
}

// The record's input: yes with it in `input` when it is an object, no when it
// is something else.
template <RecordAccess A>
Answer object_input(A& a, typename A::Value& input) {
  if (!a.get(Key::input, input)) return Answer::failed;
  return a.is_object(input) ? Answer::yes : Answer::no;
}

// A Skill record: the skill's name from `input.skill` if that is truthy, else
// `input.command`; a name that mentions tarnel counts twice.
template <RecordAccess A>
bool skill_use(A& a) {
  typename A::Value input, skill_name;
  const Answer has_input = object_input(a, input);
  if (has_input != Answer::yes) return has_input == Answer::no;
  if (!a.get(input, Key::skill, skill_name)) return false;
  const Answer has_skill = a.truthy(skill_name);
  if (has_skill == Answer::failed) return false;
  if (has_skill == Answer::no && !a.get(input, Key::command, skill_name)) return false;
  if (!a.is_text(skill_name)) return true;
  if (!a.record_skill(skill_name)) return false;
  return on_yes(a.contains(skill_name, tarnel_word),
                [&] { return a.record_tarnel_skill(skill_name); });
}

// A record named by the MCP prefix: the tool's name is the rest, if any.
template <RecordAccess A>
bool mcp_use(A& a, const typename A::Value& name) {
  typename A::Value tool_name;
  if (!a.without_prefix(name, mcp_prefix, tool_name)) return false;
  return on_yes(a.truthy(tool_name), [&] { return a.record_mcp_call(tool_name); });
}

// Whether the walk of a command's words ends before `word`: at a whole stop
// word or a flag.
template <RecordAccess A>
Answer ends_subcommand(A& a, const typename A::Text& word) {
  const Answer stop = a.is_shell_stop(word);
  if (stop != Answer::no) return stop;
  return a.starts_with(word, flag_prefix);
}

// The subcommand of a command that starts with the CLI prefix: the words after
// the first, up to a stop word or flag, at most max_subcommand_words of them,
// joined by a space.
template <RecordAccess A>
bool subcommand(A& a, const typename A::Value& command) {
  typename A::Words words;
  if (!a.words_after_first(command, words)) return false;
  for (;;) {
    // Each word lives for its own step, as a host object would.
    typename A::Text word;
    const Answer more = a.next_word(words, word);
    if (more == Answer::failed) return false;
    if (more == Answer::no) break;
    const Answer ends = ends_subcommand(a, word);
    if (ends == Answer::failed) return false;
    if (ends == Answer::yes) break;
    if (!a.keep(words, word)) return false;
    if (a.kept(words) >= max_subcommand_words) break;
  }
  typename A::Text joined;
  if (!a.join(words, joined)) return false;
  return on_yes(a.truthy(joined), [&] { return a.record_cli_call(joined); });
}

// A Bash record: the subcommand of its command, when that starts with the CLI
// prefix.
template <RecordAccess A>
bool shell_use(A& a) {
  typename A::Value input, command;
  const Answer has_input = object_input(a, input);
  if (has_input != Answer::yes) return has_input == Answer::no;
  if (!a.get(input, Key::command, command)) return false;
  if (!a.is_text(command)) return true;
  return on_yes(a.starts_with(command, cli_prefix), [&] { return subcommand(a, command); });
}

}  // namespace rules

// The usage rules on one record: only a tool-use record counts, and of it
// exactly one of the Skill, MCP and Bash rules, tested in that order. False
// when a question failed; what was recorded before stays recorded.
template <RecordAccess A>
bool apply_usage_rules(A& a) {
  switch (a.type_differs(tool_use_type)) {
    case Answer::failed:
      return false;
    case Answer::yes:
      return true;
    case Answer::no:
      break;
  }
  typename A::Value name;
  if (!a.get(Key::name, name)) return false;
  const Answer is_skill = a.equals(name, skill_tool);
  if (is_skill == Answer::failed) return false;
  if (is_skill == Answer::yes) return rules::skill_use(a);
  if (a.is_text(name)) {
    const Answer is_mcp = a.starts_with(name, mcp_prefix);
    if (is_mcp == Answer::failed) return false;
    if (is_mcp == Answer::yes) return rules::mcp_use(a, name);
  }
  const Answer is_shell = a.equals(name, shell_tool);
  if (is_shell == Answer::failed) return false;
  return is_shell == Answer::no || rules::shell_use(a);
}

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

// The use a record scanned from `line` shows by the usage rules, or nothing.
std::optional<Use> use_of(const ToolUse& record, const Line& line);

}  // namespace tarnel::transcript
