// A reference decoder for the fuzz target: decides whether a line is a JSON
// document as the host's json.loads decides it, written for clarity rather than
// speed (recursive descent over code points, every value kept), so that the
// scanner's verdicts and fields can be checked against it.
//
// The host's rules it follows: whitespace is only space, tab, line feed and
// carriage return, before and after the value; a number is
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? in ASCII digits; NaN, Infinity
// and -Infinity are numbers too; a string holds no unit below U+0020, and its
// only escapes are \" \\ \/ \b \f \n \r \t and \u with four hex digits, a high
// surrogate escape directly followed by a low one decoding to one code point;
// any other code point, a lone surrogate among them, stands for itself. Of
// duplicate keys the last counts.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json_reference {

struct Value {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool truthy = false;  // the host's truthiness of the decoded value
  std::u32string text;  // string: the decoded content
  // object: the keys and their values in order, duplicates kept
  std::vector<std::u32string> keys;
  std::vector<Value> values;

  // The member that the host's dict keeps for `key` (the last), or null.
  const Value* member(std::u32string_view key) const;
};

inline const Value* Value::member(std::u32string_view key) const {
  const Value* found = nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) found = &values[i];
  return found;
}

// The limits at which the host may refuse a line the grammar accepts: nesting
// deeper than its recursion limit, integer literals longer than its digit limit.
struct Limits {
  std::size_t max_depth;
  std::size_t max_int_digits;
};

struct Result {
  // False when the line nests deeper than the reference follows (far beyond any
  // limit): nothing else is then known.
  bool judged = true;
  bool accepted = false;  // the grammar holds for the whole line
  // Before the end of the line, or before the first fault, nesting deeper than
  // the limit or an integer literal longer than it was read.
  bool beyond_limits = false;
  Value value;  // the decoded value, when accepted
};

class Parser {
 public:
  // Deeper than this the reference gives up (the scanner's limits are all lower).
  static constexpr std::size_t deepest_followed = 1100;

  Parser(std::u32string_view text, Limits limits) : text_(text), limits_(limits) {}

  Result run() {
    Result result;
    skip_space();
    result.accepted = value(result.value, 0);
    if (result.accepted) {
      skip_space();
      result.accepted = pos_ == text_.size();
    }
    result.judged = !gave_up_;
    result.beyond_limits = beyond_;
    if (!result.accepted) result.value = Value{};
    return result;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char32_t peek() const { return at_end() ? 0 : text_[pos_]; }
  bool eat(char32_t c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  static bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
      ++pos_;
  }

  bool word(std::u32string_view w) {
    if (text_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  // `depth`: the containers open around this value.
  bool value(Value& out, std::size_t depth) {
    const char32_t c = peek();
    if (c == '{' || c == '[') {
      if (depth + 1 > limits_.max_depth) beyond_ = true;
      if (depth + 1 > deepest_followed) {
        gave_up_ = true;
        return false;
      }
      return c == '{' ? object(out, depth + 1) : array(out, depth + 1);
    }
    if (c == '"') {
      out.kind = Value::Kind::string;
      if (!string(out.text)) return false;
      out.truthy = !out.text.empty();
      return true;
    }
    struct Literal {
      std::u32string_view word;
      Value::Kind kind;
      bool truthy;
    };
    static constexpr Literal literals[] = {
        {U"true", Value::Kind::boolean, true},    {U"false", Value::Kind::boolean, false},
        {U"null", Value::Kind::null, false},      {U"NaN", Value::Kind::number, true},
        {U"Infinity", Value::Kind::number, true}, {U"-Infinity", Value::Kind::number, true},
    };
    for (const Literal& literal : literals) {
      if (word(literal.word)) {
        out.kind = literal.kind;
        out.truthy = literal.truthy;
        return true;
      }
    }
    if (c == '-' || is_digit(c)) return number(out);
    return false;
  }

  bool object(Value& out, std::size_t depth) {
    out.kind = Value::Kind::object;
    ++pos_;  // '{'
    skip_space();
    if (eat('}')) return true;
    for (;;) {
      std::u32string key;
      if (peek() != '"' || !string(key)) return false;
      skip_space();
      if (!eat(':')) return false;
      skip_space();
      Value member;
      if (!value(member, depth)) return false;
      out.keys.push_back(std::move(key));
      out.values.push_back(std::move(member));
      out.truthy = true;
      skip_space();
      if (eat('}')) return true;
      if (!eat(',')) return false;
      skip_space();
    }
  }

  bool array(Value& out, std::size_t depth) {
    out.kind = Value::Kind::array;
    ++pos_;  // '['
    skip_space();
    if (eat(']')) return true;
    for (;;) {
      Value element;
      if (!value(element, depth)) return false;
      out.truthy = true;
      skip_space();
      if (eat(']')) return true;
      if (!eat(',')) return false;
      skip_space();
    }
  }

  // The string at pos_ (its opening quote), decoded into `out`.
  bool string(std::u32string& out) {
    ++pos_;  // '"'
    for (;;) {
      if (at_end()) return false;
      const char32_t c = text_[pos_++];
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_end()) return false;
      const char32_t kind = text_[pos_++];
      const std::u32string_view simple = U"\"\\/bfnrt";
      const std::u32string_view meant = U"\"\\/\b\f\n\r\t";
      if (const std::size_t i = simple.find(kind); i != std::u32string_view::npos) {
        out.push_back(meant[i]);
        continue;
      }
      if (kind != 'u') return false;
      char32_t unit;
      if (!hex4(unit)) return false;
      char32_t low;
      const std::size_t after = pos_;
      if (unit >= 0xD800 && unit <= 0xDBFF && eat('\\') && eat('u') && hex4(low) && low >= 0xDC00 &&
          low <= 0xDFFF) {
        out.push_back(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      } else {
        pos_ = after;  // not a pair: what follows is read on its own
        out.push_back(unit);
      }
    }
  }

  bool hex4(char32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return false;
      const char32_t c = text_[pos_++];
      int digit;
      if (c >= '0' && c <= '9') digit = int(c - '0');
      else if (c >= 'a' && c <= 'f') digit = int(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = int(c - 'A' + 10);
      else return false;
      value = value * 16 + char32_t(digit);
    }
    return true;
  }

  bool number(Value& out) {
    const std::size_t start = pos_;
    eat('-');
    const std::size_t digits_start = pos_;
    if (eat('0')) {
    } else if (!at_end() && peek() >= '1' && peek() <= '9') {
      while (!at_end() && is_digit(peek())) ++pos_;
    } else {
      return false;
    }
    const std::size_t int_digits = pos_ - digits_start;
    bool is_float = false;
    if (peek() == '.' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1])) {
      is_float = true;
      ++pos_;
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      std::size_t q = pos_ + 1;
      if (q < text_.size() && (text_[q] == '+' || text_[q] == '-')) ++q;
      const std::size_t exp_digits = q;
      while (q < text_.size() && is_digit(text_[q])) ++q;
      if (q > exp_digits) {
        is_float = true;
        pos_ = q;
      }
    }
    out.kind = Value::Kind::number;
    if (!is_float) {
      if (int_digits > limits_.max_int_digits) beyond_ = true;
      out.truthy = false;
      for (std::size_t i = digits_start; i < pos_; ++i) out.truthy = out.truthy || text_[i] != '0';
      return true;
    }
    // A float is truthy when it does not round to zero; strtod rounds correctly.
    std::string ascii;
    for (std::size_t i = start; i < pos_; ++i) ascii.push_back(char(text_[i]));
    out.truthy = std::strtod(ascii.c_str(), nullptr) != 0.0;
    return true;
  }

  std::u32string_view text_;
  Limits limits_;
  std::size_t pos_ = 0;
  bool beyond_ = false;
  bool gave_up_ = false;
};

inline Result decode(std::u32string_view text, Limits limits) { return Parser(text, limits).run(); }

}  // namespace json_reference
