#include "adapter/transcript_scanner.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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
// text differs.

namespace tarnel::transcript {

namespace {

// ---------------------------------------------------------------------------
// Block search: the kernels of the instruction-set path in use (simd/kernels.h).

// The first '"', '\\' or unit below 0x20 in [p, end), or `end`.
template <class Unit>
const Unit* find_string_stop(const Unit* p, const Unit* end) noexcept {
  return simd::text_kernels<Unit>().find_string_stop(p, end);
}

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

template <class Unit>
bool is_digit(Unit u) noexcept {
  return u >= '0' && u <= '9';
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

bool same_text(const std::u32string& text, std::string_view word) noexcept {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (text[i] != char32_t(static_cast<unsigned char>(word[i]))) return false;
  return true;
}

template <class Unit>
bool hex4(const Unit* p, char32_t& value) noexcept {
  char32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const char32_t u = p[i];
    v <<= 4;
    if (u >= '0' && u <= '9') v |= u - '0';
    else if (u >= 'a' && u <= 'f') v |= u - 'a' + 10;
    else if (u >= 'A' && u <= 'F') v |= u - 'A' + 10;
    else return false;
  }
  value = v;
  return true;
}

// The escapes the decoder knows besides \uXXXX, and what they stand for.
bool simple_escape(char32_t u, char32_t& value) noexcept {
  switch (u) {
    case '"':
      value = '"';
      return true;
    case '\\':
      value = '\\';
      return true;
    case '/':
      value = '/';
      return true;
    case 'b':
      value = '\b';
      return true;
    case 'f':
      value = '\f';
      return true;
    case 'n':
      value = '\n';
      return true;
    case 'r':
      value = '\r';
      return true;
    case 't':
      value = '\t';
      return true;
    default:
      return false;
  }
}

// Appends the code points of raw string content [b, e): in the host's widths
// each unit is one code point, in UTF-8 (valid) the sequences are decoded.
template <class Unit, bool utf8>
void append_raw(const Unit* b, const Unit* e, std::u32string& out) {
  if constexpr (!utf8) {
    for (; b < e; ++b) out.push_back(char32_t(*b));
  } else {
    while (b < e) {
      const char32_t b0 = *b;
      if (b0 < 0x80) {
        out.push_back(b0);
        b += 1;
      } else if (b0 < 0xE0) {
        out.push_back((b0 & 0x1F) << 6 | (b[1] & 0x3F));
        b += 2;
      } else if (b0 < 0xF0) {
        out.push_back((b0 & 0x0F) << 12 | char32_t(b[1] & 0x3F) << 6 | (b[2] & 0x3F));
        b += 3;
      } else {
        out.push_back((b0 & 0x07) << 18 | char32_t(b[1] & 0x3F) << 12 | char32_t(b[2] & 0x3F) << 6 |
                      (b[3] & 0x3F));
        b += 4;
      }
    }
  }
}

// Decodes the string whose content starts at `p` (just after the opening quote)
// into `out`. Returns the position after the closing quote, or null when the
// decoder refuses the string. A high surrogate escape directly followed by a
// low one joins into one code point; any other surrogate is kept as it is.
template <class Unit, bool utf8>
const Unit* decode_string(const Unit* p, const Unit* end, std::u32string& out) {
  for (;;) {
    const Unit* q = find_string_stop(p, end);
    append_raw<Unit, utf8>(p, q, out);
    if (q == end || *q < 0x20) return nullptr;
    if (*q == '"') return q + 1;
    if (end - q < 2) return nullptr;
    char32_t c;
    if (q[1] == 'u') {
      if (end - q < 6 || !hex4(q + 2, c)) return nullptr;
      p = q + 6;
      char32_t low;
      if (c >= 0xD800 && c <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u' &&
          hex4(p + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        p += 6;
      }
    } else {
      if (!simple_escape(q[1], c)) return nullptr;
      p = q + 2;
    }
    out.push_back(c);
  }
}

// Checks the string whose content starts at `p` as decode_string does, keeping
// nothing. Returns the position after the closing quote, or null. `escaped` is
// set when the string holds an escape.
template <class Unit>
const Unit* check_string(const Unit* p, const Unit* end, bool& escaped) noexcept {
  for (;;) {
    const Unit* q = find_string_stop(p, end);
    if (q == end || *q < 0x20) return nullptr;
    if (*q == '"') return q + 1;
    if (end - q < 2) return nullptr;
    escaped = true;
    char32_t c;
    if (q[1] == 'u') {
      if (end - q < 6 || !hex4(q + 2, c)) return nullptr;
      p = q + 6;
    } else {
      if (!simple_escape(q[1], c)) return nullptr;
      p = q + 2;
    }
  }
}

// Skips the string whose content starts at `p` without checking it. Returns the
// position after the closing quote, or null when there is none. `escaped` is
// left alone only when the string certainly holds no backslash.
template <class Unit>
const Unit* skim_string(const Unit* p, const Unit* end, bool& escaped) noexcept {
  return simd::text_kernels<Unit>().skip_string(p, end, escaped);
}

// The host's truthiness of the float literal [b, e) (grammar already checked):
// nonzero after correctly rounded conversion, so 1e-400 is falsy and 1e400 truthy.
template <class Unit>
bool float_truthy(const Unit* b, const Unit* e, std::string& scratch) {
  // Mantissa digits; the value is zero when all of them are.
  const Unit* p = b;
  if (*p == '-') ++p;
  bool nonzero = false;
  std::int64_t magnitude = 0;  // decimal exponent of the first nonzero digit, before the exponent
  for (; p < e && is_digit(*p); ++p) {
    if (!nonzero && *p != '0') {
      nonzero = true;
      magnitude = -1;
    }
    if (nonzero) ++magnitude;
  }
  if (p < e && *p == '.') {
    ++p;
    std::int64_t zeros = 0;
    for (; p < e && is_digit(*p); ++p) {
      if (!nonzero) {
        if (*p == '0') ++zeros;
        else {
          nonzero = true;
          magnitude = -(zeros + 1);
        }
      }
    }
  }
  if (!nonzero) return false;
  scratch.clear();
  for (const Unit* q = b; q < e; ++q) scratch.push_back(char(*q));
  double value = 0;
  const auto [ptr, ec] = std::from_chars(scratch.data(), scratch.data() + scratch.size(), value);
  (void)ptr;
  if (ec == std::errc()) return value != 0;
  // Out of range: the value rounded to zero or to infinity. The exponent tells which.
  std::int64_t exponent = 0;
  bool negative = false;
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    for (; p < e; ++p)
      if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (*p - '0');
  }
  return magnitude + (negative ? -exponent : exponent) > 0;
}

// ---------------------------------------------------------------------------
// The scanner over one line.

template <class Unit, bool utf8>
class LineScanner {
 public:
  LineScanner(const Unit* begin, const Unit* end, const Limits& limits) noexcept
      : begin_(begin), end_(end), limits_(limits) {}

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
      const Unit* key_end = skim_string(p + 1, end_, escaped);
      if (key_end == nullptr) return true;
      const bool is_type = content_is(p + 1, key_end - 1, escaped, "type");
      p = skip_space(key_end, end_);
      if (p == end_ || *p != ':') return true;
      p = skip_space(p + 1, end_);
      if (p == end_) return true;
      if (*p == '"') {
        escaped = false;
        const Unit* value_end = skim_string(p + 1, end_, escaped);
        if (value_end == nullptr) return true;
        if (is_type) tool_use = content_is(p + 1, value_end - 1, escaped, "tool_use");
        p = value_end;
      } else if (*p == '{' || *p == '[') {
        if (is_type) tool_use = false;
        p = skim_nested(p);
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
  bool content_is(const Unit* b, const Unit* e, bool escaped, std::string_view word) {
    if (!escaped) return same_units(b, e, word);
    if (std::size_t(e - b) > 6 * word.size()) return false;
    scratch_.clear();
    if (decode_string<Unit, utf8>(b, e + 1, scratch_) != e + 1) return true;
    return same_text(scratch_, word);
  }

  // Skips the array or object at `p`, strings inside included. Returns the
  // position after its closing bracket, or null when the line ends first.
  const Unit* skim_nested(const Unit* p) const noexcept {
    return simd::text_kernels<Unit>().skip_nested(p, end_);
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
    if (u == '-' || is_digit(u)) return read_number(p, r);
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
    p = check_string(content, end_, r.text_escaped);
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
      while (++p < end_ && is_digit(*p)) {
      }
    else return Step::skip;
    const std::size_t int_digits = std::size_t(p - digits);
    const bool is_float = skip_fraction_and_exponent(p);
    if (!is_float && int_digits > limits_.max_int_digits) return Step::beyond_limits;
    if (r.target != Target::none) {
      const bool truthy = is_float ? float_truthy(start, p, number_) : *digits != '0';
      assign(r, Field::Kind::other, truthy);
    }
    return Step::read;
  }

  // Moves `p` past the fraction and the exponent that follow a number's
  // integer part, where they are whole. Whether there was either.
  bool skip_fraction_and_exponent(const Unit*& p) const noexcept {
    bool is_float = false;
    if (end_ - p >= 2 && *p == '.' && is_digit(p[1])) {
      is_float = true;
      p += 2;
      while (p < end_ && is_digit(*p)) ++p;
    }
    if (end_ - p >= 2 && (*p == 'e' || *p == 'E')) {
      const Unit* q = p + 1;
      if (*q == '+' || *q == '-') ++q;
      const Unit* exp_digits = q;
      while (q < end_ && is_digit(*q)) ++q;
      if (q > exp_digits) {
        is_float = true;
        p = q;
      }
    }
    return is_float;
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
    p = check_string(content, end_, escaped);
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
  std::vector<bool> stack_;
  std::u32string scratch_;  // a short string decoded to be compared
  std::string number_;      // a float literal handed to the conversion
};

template <class Unit, bool utf8 = false>
Verdict scan_units(const void* data, std::size_t size, ToolUse& out, const Limits& limits) {
  const Unit* units = static_cast<const Unit*>(data);
  return LineScanner<Unit, utf8>(units, units + size, limits).run(out);
}

}  // namespace

char32_t FieldText::unit(std::size_t i) const noexcept {
  switch (line_.form) {
    case Line::Form::ucs2:
      return static_cast<const char16_t*>(line_.data)[i];
    case Line::Form::ucs4:
      return static_cast<const char32_t*>(line_.data)[i];
    case Line::Form::latin1:
    case Line::Form::utf8:
      break;
  }
  return static_cast<const std::uint8_t*>(line_.data)[i];
}

bool FieldText::hex4(std::size_t i, char32_t& value) const noexcept {
  if (end_ - i < 4) return false;
  char32_t units[4];
  for (int k = 0; k < 4; ++k) units[k] = unit(i + std::size_t(k));
  return tarnel::transcript::hex4(units, value);
}

bool FieldText::next(char32_t& c) noexcept {
  if (pos_ >= end_) return false;
  const char32_t u = unit(pos_);
  if (u == '\\' && escaped_) {
    const char32_t kind = unit(pos_ + 1);
    if (kind != 'u') {
      simple_escape(kind, c);
      pos_ += 2;
      return true;
    }
    hex4(pos_ + 2, c);
    pos_ += 6;
    char32_t low;
    if (c >= 0xD800 && c <= 0xDBFF && end_ - pos_ >= 6 && unit(pos_) == '\\' &&
        unit(pos_ + 1) == 'u' && hex4(pos_ + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      pos_ += 6;
    }
    return true;
  }
  if (line_.form != Line::Form::utf8 || u < 0x80) {
    c = u;
    pos_ += 1;
    return true;
  }
  // A sequence of valid UTF-8.
  const std::size_t length = u < 0xE0 ? 2 : u < 0xF0 ? 3 : 4;
  c = u & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = c << 6 | (unit(pos_ + k) & 0x3F);
  pos_ += length;
  return true;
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
