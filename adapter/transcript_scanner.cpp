#include "adapter/transcript_scanner.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/json_number.h"
#include "adapter/json_string.h"
#include "adapter/simd/kernels.h"

// A line is decided in two passes. The skim walks only the top level of the
// object, skipping nested values and string contents block-wise, and finds the
// last top-level "type". Only a line whose type is "tool_use" (or one the skim
// cannot follow) goes to the validator, which checks the whole line against the
// decoder's grammar with an explicit stack and takes the few fields the usage
// rules read.
//
// Every structural character of JSON is ASCII, so one template serves the host's
// three widths and UTF-8: units >= 0x80 (UTF-8 lead and continuation bytes
// included) are ordinary characters everywhere. Only the decoding of extracted
// text differs; it lives with the rest of the string and number reading in
// json_string.h and json_number.h.

namespace tarnel::transcript {

namespace {

// ---------------------------------------------------------------------------
// Small helpers over units.

template <class Unit>
bool is_json_space(Unit u) noexcept {
  return u == ' ' || u == '\t' || u == '\n' || u == '\r';
}

template <class Unit>
const Unit* skip_space(const Unit* p, const Unit* end) noexcept {
  while (p < end && is_json_space(*p)) ++p;
  return p;
}

// The literals the host's decoder takes as values, with what they decode to.
struct Literal {
  std::string_view word;
  Field::Kind kind;
  bool truthy;
};
constexpr Literal literals[] = {
    {"true", Field::Kind::other, true},     {"false", Field::Kind::other, false},
    {"null", Field::Kind::absent, false},   {"NaN", Field::Kind::other, true},
    {"Infinity", Field::Kind::other, true},
};

// True when the units at `p` spell the ASCII `word` (and fit before `end`).
template <class Unit>
bool spells(const Unit* p, const Unit* end, std::string_view word) noexcept {
  if (std::size_t(end - p) < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (p[i] != Unit(static_cast<unsigned char>(word[i]))) return false;
  return true;
}

// True when [b, e) holds exactly the ASCII `word`.
template <class Unit>
bool same_units(const Unit* b, const Unit* e, std::string_view word) noexcept {
  return std::size_t(e - b) == word.size() && spells(b, e, word);
}

// ---------------------------------------------------------------------------
// The scanner over one line.

template <class Unit, bool utf8>
class LineScanner {
 public:
  LineScanner(const Unit* begin, const Unit* end, const Limits& limits,
              const simd::TextKernels<Unit>& kernels) noexcept
      : begin_(begin), end_(end), limits_(limits), kernels_(kernels) {}

  Verdict run(ToolUse& out) {
    out = ToolUse{};
    if (!skim()) return Verdict::skip;
    const Outcome outcome = validate(out);
    if (outcome == Outcome::tool_use) return Verdict::tool_use;
    out = ToolUse{};
    return outcome == Outcome::beyond_limits ? Verdict::ask_host : Verdict::skip;
  }

 private:
  enum class Outcome { skip, tool_use, beyond_limits };

  // Which field the value being read goes to.
  enum class Target { none, type, name, input, skill, command };

  // False when the line is certainly not a tool-use record: its value is not an
  // object, or its last top-level "type" is not the string "tool_use". Exact on
  // every valid line. A line that breaks the grammar is skipped whatever the
  // answer: where the skim notices, it answers true and the validator refuses.
  bool skim() {
    const Unit* p = skip_space(begin_, end_);
    if (p == end_ || *p != '{') return false;
    p = skip_space(p + 1, end_);
    if (p == end_) return true;
    if (*p == '}') return false;
    bool tool_use = false;
    for (;;) {
      if (p == end_ || *p != '"') return true;
      bool escaped = false;
      const Unit* key_end = kernels_.skip_string(p + 1, end_, escaped);
      if (key_end == nullptr) return true;
      const bool is_type = content_is(p + 1, key_end - 1, escaped, "type");
      p = skip_space(key_end, end_);
      if (p == end_ || *p != ':') return true;
      p = skip_space(p + 1, end_);
      if (p == end_) return true;
      if (*p == '"') {
        escaped = false;
        const Unit* value_end = kernels_.skip_string(p + 1, end_, escaped);
        if (value_end == nullptr) return true;
        if (is_type) tool_use = content_is(p + 1, value_end - 1, escaped, "tool_use");
        p = value_end;
      } else if (*p == '{' || *p == '[') {
        if (is_type) tool_use = false;
        p = kernels_.skip_nested(p, end_);
        if (p == nullptr) return true;
      } else {
        if (is_type) tool_use = false;
        while (p < end_ && *p != ',' && *p != '}' && !is_json_space(*p)) ++p;
      }
      p = skip_space(p, end_);
      if (p == end_) return true;
      if (*p == '}') break;
      if (*p != ',') return true;
      p = skip_space(p + 1, end_);
    }
    return tool_use || skip_space(p + 1, end_) != end_;
  }

  // Whether the string with content [b, e) decodes to the ASCII `word`.
  // Without escapes the units are compared as they are; with them the string is
  // decoded, unless it is too long to spell `word` with six units per character.
  // A string the decoder refuses counts as a match: the validator decides.
  static bool content_is(const Unit* b, const Unit* e, bool escaped,
                         std::string_view word) noexcept {
    if (!escaped) return same_units(b, e, word);
    if (std::size_t(e - b) > 6 * word.size()) return false;
    return json::decodes_to<Unit, utf8>(b, e, word);
  }

  // The literal that starts at `p`, or null.
  const Literal* literal_at(const Unit* p) const noexcept {
    for (const Literal& literal : literals)
      if (spells(p, end_, literal.word)) return &literal;
    return nullptr;
  }

  // What the validator knows while it reads a line.
  struct Reading {
    ToolUse& out;
    bool is_object = false;        // the line's value is an object
    bool tool_use = false;         // the last top-level "type" so far is the text "tool_use"
    bool input_open = false;       // the open container at depth 2 is the top-level "input" object
    Target target = Target::none;  // the field the value being read goes to
    // The content of the string value just read, for assign().
    std::size_t text_begin = 0, text_end = 0;
    bool text_escaped = false;
  };

  // How reading a value ended.
  enum class Step {
    read,           // a whole value; p is just after it
    opened,         // a container with content: its first value (after the key) starts at p
    skip,           // the grammar is broken
    beyond_limits,  // nesting or an integer literal beyond the limits
  };

  // The whole line against the decoder's grammar, without recursion: `stack_`
  // holds, per open container, whether it is an object.
  Outcome validate(ToolUse& out) {
    stack_.clear();
    Reading r{out};
    const Unit* p = skip_space(begin_, end_);
    r.is_object = p < end_ && *p == '{';
    for (;;) {
      switch (read_value(p, r)) {
        case Step::read:
          break;
        case Step::opened:
          continue;
        case Step::skip:
          return Outcome::skip;
        case Step::beyond_limits:
          return Outcome::beyond_limits;
      }
      r.target = Target::none;
      if (const std::optional<Outcome> end = to_next_value(p, r)) return *end;
    }
  }

  // Reads the value that starts at `p`.
  Step read_value(const Unit*& p, Reading& r) {
    if (p == end_) return Step::skip;
    const Unit u = *p;
    if (u == '"') return read_string(p, r);
    if (u == '{' || u == '[') return open_container(p, r);
    if (u == '-' || json::is_digit(u)) return read_number(p, r);
    if (const Literal* literal = literal_at(p)) {
      p += literal->word.size();
      assign(r, literal->kind, literal->truthy);
      return Step::read;
    }
    return Step::skip;
  }

  Step read_string(const Unit*& p, Reading& r) {
    r.text_escaped = false;
    const Unit* content = p + 1;
    p = json::check_string(kernels_, content, end_, r.text_escaped);
    if (p == nullptr) return Step::skip;
    r.text_begin = std::size_t(content - begin_);
    r.text_end = std::size_t(p - 1 - begin_);
    // Every escape decodes to at least one character.
    assign(r, Field::Kind::text, r.text_end > r.text_begin);
    return Step::read;
  }

  // Opens the array or object at `p`; an empty one is read whole.
  Step open_container(const Unit*& p, Reading& r) {
    if (stack_.size() >= limits_.max_depth) return Step::beyond_limits;
    const bool object = *p == '{';
    stack_.push_back(object);
    p = skip_space(p + 1, end_);
    const bool empty = p < end_ && *p == Unit(object ? '}' : ']');
    assign(r, Field::Kind::other, !empty);
    if (r.target == Target::input && object) {
      r.out.input_is_object = true;
      r.input_open = true;
    }
    r.target = Target::none;
    if (empty) {
      ++p;
      close_container(r);
      return Step::read;
    }
    if (object && (p = read_key(p, r)) == nullptr) return Step::skip;
    return Step::opened;
  }

  void close_container(Reading& r) noexcept {
    stack_.pop_back();
    if (stack_.size() == 1) r.input_open = false;
  }

  // Reads the number at `p` (a '-' or a digit there), or -Infinity.
  Step read_number(const Unit*& p, Reading& r) {
    const Unit* start = p;
    if (*p == '-') ++p;
    if (p > start && spells(p, end_, "Infinity")) {
      p += 8;
      assign(r, Field::Kind::other, true);
      return Step::read;
    }
    if (p == end_) return Step::skip;
    const Unit* digits = p;
    if (*p == '0') ++p;
    else if (*p >= '1' && *p <= '9')
      while (++p < end_ && json::is_digit(*p)) {
      }
    else return Step::skip;
    const std::size_t int_digits = std::size_t(p - digits);
    const bool is_float = json::skip_fraction_and_exponent(p, end_);
    if (!is_float && int_digits > limits_.max_int_digits) return Step::beyond_limits;
    if (r.target != Target::none) {
      const bool truthy = is_float ? json::float_truthy(start, p, number_) : *digits != '0';
      assign(r, Field::Kind::other, truthy);
    }
    return Step::read;
  }

  // After a value: separators and closing brackets up to the start of the next
  // value (nullopt, with `p` there), or the end of the line and its verdict.
  std::optional<Outcome> to_next_value(const Unit*& p, Reading& r) {
    for (;;) {
      p = skip_space(p, end_);
      if (stack_.empty()) {
        if (p != end_ || !r.is_object || !r.tool_use) return Outcome::skip;
        return Outcome::tool_use;
      }
      if (p == end_) return Outcome::skip;
      const bool object = stack_.back();
      if (*p == ',') {
        p = skip_space(p + 1, end_);
        if (object && (p = read_key(p, r)) == nullptr) return Outcome::skip;
        return std::nullopt;
      }
      if (*p != Unit(object ? '}' : ']')) return Outcome::skip;
      ++p;
      close_container(r);
    }
  }

  // Stores what the value just read means for the field `r.target` names.
  void assign(Reading& r, Field::Kind kind, bool truthy) {
    switch (r.target) {
      case Target::none:
        break;
      case Target::type:
        r.tool_use =
            kind == Field::Kind::text &&
            content_is(begin_ + r.text_begin, begin_ + r.text_end, r.text_escaped, "tool_use");
        break;
      case Target::input:
        r.out.input_is_object = false;
        r.out.skill = Field{};
        r.out.command = Field{};
        break;
      case Target::name:
      case Target::skill:
      case Target::command: {
        Field& field = r.target == Target::name    ? r.out.name
                       : r.target == Target::skill ? r.out.skill
                                                   : r.out.command;
        field = Field{kind, truthy};
        if (kind == Field::Kind::text) {
          field.begin = r.text_begin;
          field.end = r.text_end;
          field.escaped = r.text_escaped;
        }
        break;
      }
    }
  }

  // Reads a key, its colon and the space after it, from `p`, the first unit
  // after '{' or ',' and the space there. Sets `r.target` for the top-level
  // keys and the keys of the top-level "input" object that the rules read.
  // Returns the start of the value, or null when the grammar is broken.
  const Unit* read_key(const Unit* p, Reading& r) {
    if (p == end_ || *p != '"') return nullptr;
    const std::size_t depth = stack_.size();
    Target& target = r.target;
    target = Target::none;
    bool escaped = false;
    const Unit* content = p + 1;
    p = json::check_string(kernels_, content, end_, escaped);
    if (p == nullptr) return nullptr;
    if (depth == 1 || (depth == 2 && r.input_open)) {
      const Unit* content_end = p - 1;
      const auto is = [&](std::string_view word) {
        return content_is(content, content_end, escaped, word);
      };
      if (depth == 1) {
        if (is("type")) target = Target::type;
        else if (is("name")) target = Target::name;
        else if (is("input")) target = Target::input;
      } else {
        if (is("skill")) target = Target::skill;
        else if (is("command")) target = Target::command;
      }
    }
    p = skip_space(p, end_);
    if (p == end_ || *p != ':') return nullptr;
    return skip_space(p + 1, end_);
  }

  const Unit* begin_;
  const Unit* end_;
  const Limits& limits_;
  const simd::TextKernels<Unit> kernels_;  // of the instruction-set path in use when built
  std::vector<bool> stack_;
  std::string number_;  // a float literal handed to the conversion
};

template <class Unit, bool utf8 = false>
Verdict scan_units(const void* data, std::size_t size, ToolUse& out, const Limits& limits) {
  const Unit* units = static_cast<const Unit*>(data);
  return LineScanner<Unit, utf8>(units, units + size, limits, simd::text_kernels<Unit>()).run(out);
}

// The code point of a checked string's content at `pos` (before `end`) in a
// line of `Unit`s, and `pos` moved past it; false at the end.
template <class Unit, bool utf8 = false>
bool next_in(const void* data, std::size_t& pos, std::size_t end, char32_t& c) noexcept {
  const Unit* units = static_cast<const Unit*>(data);
  const Unit* p = units + pos;
  if (json::next_code_point<Unit, utf8>(p, units + end, c) != json::Read::code_point) return false;
  pos = std::size_t(p - units);
  return true;
}

}  // namespace

bool FieldText::next(char32_t& c) noexcept {
  switch (line_.form) {
    case Line::Form::latin1:
      return next_in<std::uint8_t>(line_.data, pos_, end_, c);
    case Line::Form::ucs2:
      return next_in<char16_t>(line_.data, pos_, end_, c);
    case Line::Form::ucs4:
      return next_in<char32_t>(line_.data, pos_, end_, c);
    case Line::Form::utf8:
      break;
  }
  return next_in<std::uint8_t, true>(line_.data, pos_, end_, c);
}

Verdict scan(const Line& line, ToolUse& out, const Limits& limits) {
  switch (line.form) {
    case Line::Form::latin1:
      return scan_units<std::uint8_t>(line.data, line.size, out, limits);
    case Line::Form::ucs2:
      return scan_units<char16_t>(line.data, line.size, out, limits);
    case Line::Form::ucs4:
      return scan_units<char32_t>(line.data, line.size, out, limits);
    case Line::Form::utf8:
      break;
  }
  return scan_units<std::uint8_t, true>(line.data, line.size, out, limits);
}

}  // namespace tarnel::transcript
