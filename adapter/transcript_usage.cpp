#include "adapter/transcript_usage.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "adapter/text.h"
#include "adapter/transcript_scanner.h"

namespace tarnel::transcript {

namespace {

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

// Whether the word's first letter occurs nowhere else in it.
constexpr bool first_letter_unique(std::string_view word) {
  return !word.empty() && word.find(word.front(), 1) == std::string_view::npos;
}
static_assert(first_letter_unique(tarnel_word));

// Whether the text holds the ASCII `word`, whose first letter occurs nowhere
// else in it (as for the one word the rules look for), so that a mismatch can
// only restart the match at that letter.
bool contains(const Field& field, const Line& line, std::string_view word) {
  FieldText text(field, line);
  std::size_t matched = 0;
  const auto letter = [word](std::size_t i) {
    return char32_t(static_cast<unsigned char>(word[i]));
  };
  for (char32_t c; text.next(c);) {
    if (c == letter(matched)) {
      if (++matched == word.size()) return true;
    } else {
      matched = c == letter(0) ? 1 : 0;
    }
  }
  return false;
}

Answer answer(bool yes) { return yes ? Answer::yes : Answer::no; }

// The use named by the text `field`.
Use named(Use::Kind kind, const Field& field, const Line& line) {
  Use use;
  use.kind = kind;
  if (line.form != Line::Form::utf8) {
    use.in_line = true;
    use.begin = field.begin;
    use.end = field.end;
    use.escaped = field.escaped;
  } else if (!field.escaped) {
    use.utf8.assign(static_cast<const char*>(line.data) + field.begin, field.end - field.begin);
  } else {
    FieldText text(field, line);
    for (char32_t c; text.next(c);) text::append_utf8(use.utf8, c);
  }
  return use;
}

// The rules' questions asked of the fields the scanner found in a line; what
// they find becomes one Use. The scanner yields only records whose type is
// "tool_use", and their input's fields only when the input is an object.
class ScannedRecord {
 public:
  // A field of the record; the record's input is no field, only an object or not.
  struct Value {
    const Field* field = &no_field;
    bool object = false;  // the record's input, when it is an object
  };
  using Text = std::string;
  struct Words {
    FieldText text{Field{}, Line{}};
    std::string kept;
    std::size_t count = 0;
  };

  // What the rules find goes to `use`.
  ScannedRecord(const ToolUse& record, const Line& line, std::optional<Use>& use)
      : record_(record), line_(line), use_(use) {}

  static Answer type_differs(std::string_view /*type*/) { return Answer::no; }
  bool get(Key key, Value& out) const {
    if (key == Key::input) out = {&no_field, record_.input_is_object};
    else out = {&record_.name};
    return true;
  }
  bool get(const Value& /*input*/, Key key, Value& out) const {
    out = {key == Key::skill ? &record_.skill : &record_.command};
    return true;
  }
  static bool is_object(const Value& value) { return value.object; }
  static bool is_text(const Value& value) { return transcript::is_text(*value.field); }
  static Answer truthy(const Value& value) { return answer(value.field->truthy); }
  Answer equals(const Value& value, std::string_view word) const {
    return answer(text_equals(*value.field, line_, word));
  }
  Answer starts_with(const Value& value, std::string_view prefix) const {
    return answer(transcript::starts_with(*value.field, line_, prefix));
  }
  bool without_prefix(const Value& value, std::string_view prefix, Value& rest) {
    FieldText text(*value.field, line_);
    char32_t c;
    for (std::size_t i = 0; i < prefix.size(); ++i) text.next(c);
    Field& rest_field = rest_.emplace(*value.field);
    rest_field.begin = text.position();
    // Every unit of the content, escaped or not, decodes to something.
    rest_field.truthy = rest_field.begin < rest_field.end;
    rest = {&rest_field};
    return true;
  }
  Answer contains(const Value& value, std::string_view word) const {
    return answer(transcript::contains(*value.field, line_, word));
  }

  bool words_after_first(const Value& value, Words& words) const {
    words.text = FieldText(*value.field, line_);
    char32_t c = 0;
    bool more;
    while ((more = words.text.next(c)) && text::is_space(c)) {
    }
    while (more && (more = words.text.next(c)) && !text::is_space(c)) {
    }
    return true;
  }
  static Answer next_word(Words& words, Text& word) {
    char32_t c = 0;
    bool more;
    while ((more = words.text.next(c)) && text::is_space(c)) {
    }
    if (!more) return Answer::no;
    do text::append_utf8(word, c);
    while (words.text.next(c) && !text::is_space(c));
    return Answer::yes;
  }
  static Answer is_shell_stop(const Text& word) {
    return answer(std::find(shell_stops.begin(), shell_stops.end(), word) != shell_stops.end());
  }
  static Answer starts_with(const Text& word, std::string_view prefix) {
    return answer(word.starts_with(prefix));
  }
  static bool keep(Words& words, Text& word) {
    if (words.count++ > 0) words.kept.push_back(' ');
    words.kept += word;
    return true;
  }
  static std::size_t kept(const Words& words) { return words.count; }
  static bool join(Words& words, Text& out) {
    out = std::move(words.kept);
    return true;
  }
  static Answer truthy(const Text& word) { return answer(!word.empty()); }

  bool record_skill(const Value& name) {
    use_ = named(Use::Kind::skill, *name.field, line_);
    return true;
  }
  bool record_tarnel_skill(const Value& /*name*/) {
    use_->tarnel_skill = true;
    return true;
  }
  bool record_mcp_call(const Value& name) {
    use_ = named(Use::Kind::mcp_call, *name.field, line_);
    return true;
  }
  bool record_cli_call(Text& subcommand) {
    Use use;
    use.kind = Use::Kind::cli_call;
    use.utf8 = std::move(subcommand);
    use_ = std::move(use);
    return true;
  }

 private:
  const ToolUse& record_;
  const Line& line_;
  std::optional<Use>& use_;
  std::optional<Field> rest_;  // a name less its prefix
  static constexpr Field no_field{};
};

static_assert(RecordAccess<ScannedRecord>);

}  // namespace

std::optional<Use> use_of(const ToolUse& record, const Line& line) {
  std::optional<Use> use;
  ScannedRecord scanned(record, line, use);
  apply_usage_rules(scanned);
  return use;
}

}  // namespace tarnel::transcript
