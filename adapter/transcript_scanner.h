// The transcript scanner: decides for one transcript line what the host's JSON
// decoder would decide (accept or refuse) and, from an accepted tool-use record,
// takes only the few keys the usage rules may read. Message content is
// validated and skipped, never kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnel::transcript {

// One line as the scanner reads it: host text at one of its three internal
// widths (Latin-1, UCS-2 or UCS-4 units; each unit is one code point, and lone
// surrogates may occur as ordinary characters), or UTF-8 already known to be
// valid. The scanner and the rules only look at it; it is never copied.
struct Line {
  enum class Form { latin1, ucs2, ucs4, utf8 };
  Form form = Form::utf8;
  const void* data = nullptr;
  std::size_t size = 0;  // in units

  static Line latin1(std::basic_string_view<std::uint8_t> units) noexcept {
    return {Form::latin1, units.data(), units.size()};
  }
  static Line ucs2(std::u16string_view units) noexcept {
    return {Form::ucs2, units.data(), units.size()};
  }
  static Line ucs4(std::u32string_view units) noexcept {
    return {Form::ucs4, units.data(), units.size()};
  }
  static Line utf8(std::string_view bytes) noexcept {
    return {Form::utf8, bytes.data(), bytes.size()};
  }
};

// One value read from a record or from its `input` object. A text is not
// decoded here: the field tells where its content lies in the line, so that a
// long name costs nothing until a rule takes it, and then only what it takes.
struct Field {
  enum class Kind {
    absent,  // key missing, or its value is null
    text,    // a JSON string; its content lies at [begin, end) of the line
    other,   // any other JSON value (number, boolean, array, object)
  };
  Kind kind = Kind::absent;
  bool truthy = false;             // the host's truthiness of the decoded value
  std::size_t begin = 0, end = 0;  // text: the units between the quotes
  bool escaped = false;            // text: the content holds escapes, so differs from its decoding
};

// A decodable top-level object whose last top-level "type" is "tool_use": the
// keys the usage rules may read. Of duplicate keys the last one counts.
struct ToolUse {
  Field name;                    // top-level "name"
  bool input_is_object = false;  // top-level "input" is a JSON object
  Field skill;                   // input.skill (absent unless input_is_object)
  Field command;                 // input.command (absent unless input_is_object)
};

enum class Verdict {
  skip,      // refused by the decoder, not an object, or its top-level type is not "tool_use"
  tool_use,  // an accepted tool-use record; the ToolUse is filled
  ask_host,  // a tool-use candidate beyond what the scanner decides alone: let the host decode it
};

// Where the scanner hands a line to the host instead of deciding: nesting deeper
// than the host's recursion limit allows for sure, or an integer literal longer
// than the smallest digit limit the host can be set to.
struct Limits {
  std::size_t max_depth = 1000;
  std::size_t max_int_digits = 640;
};

// Scans one line.
Verdict scan(const Line& line, ToolUse& out, const Limits& limits = {});

// The same for each form of line.
inline Verdict scan(std::basic_string_view<std::uint8_t> latin1, ToolUse& out,
                    const Limits& limits = {}) {
  return scan(Line::latin1(latin1), out, limits);
}
inline Verdict scan(std::u16string_view ucs2, ToolUse& out, const Limits& limits = {}) {
  return scan(Line::ucs2(ucs2), out, limits);
}
inline Verdict scan(std::u32string_view ucs4, ToolUse& out, const Limits& limits = {}) {
  return scan(Line::ucs4(ucs4), out, limits);
}
inline Verdict scan_utf8(std::string_view utf8, ToolUse& out, const Limits& limits = {}) {
  return scan(Line::utf8(utf8), out, limits);
}

// The code points of a text field, decoded one at a time from the line the
// record was scanned from (whose string grammar the scanner has checked).
class FieldText {
 public:
  FieldText(const Field& field, const Line& line) noexcept
      : line_(line), pos_(field.begin), end_(field.end) {}
  // The next code point; false after the last.
  bool next(char32_t& c) noexcept;
  // Where in the line the code point next() reads starts.
  std::size_t position() const noexcept { return pos_; }

 private:
  Line line_;
  std::size_t pos_, end_;
};

}  // namespace tarnel::transcript
