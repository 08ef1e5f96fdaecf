// The transcript scanner: decides for one transcript line what the host's JSON
// decoder would decide (accept or refuse) and, from an accepted tool-use record,
// takes only the few keys the usage rules may read. Message content is
// validated and skipped, never kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnel::transcript {

// One value read from a record or from its `input` object.
struct Field {
  enum class Kind {
    absent,  // key missing, or its value is null
    text,    // a JSON string; `text` holds its decoded code points
    other,   // any other JSON value (number, boolean, array, object)
  };
  Kind kind = Kind::absent;
  bool truthy = false;  // the host's truthiness of the decoded value
  std::u32string text;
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

// One line of host text in one of its three internal widths: Latin-1 units,
// UCS-2 units, UCS-4 units (each unit is one code point; lone surrogates may
// occur and are ordinary characters).
Verdict scan(std::basic_string_view<std::uint8_t> latin1, ToolUse& out, const Limits& limits = {});
Verdict scan(std::u16string_view ucs2, ToolUse& out, const Limits& limits = {});
Verdict scan(std::u32string_view ucs4, ToolUse& out, const Limits& limits = {});

// One line of UTF-8 already known to be valid.
Verdict scan_utf8(std::string_view utf8, ToolUse& out, const Limits& limits = {});

}  // namespace tarnel::transcript
