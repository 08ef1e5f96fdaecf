// Fuzzes the transcript scanner: the same code points in every form that can
// hold them (Latin-1, UCS-2, UCS-4, UTF-8) must give the same verdict and the
// same fields, and the answer must be well formed. Every answer must also be
// the one the scanner's contract allows for what a plain reference decoder
// (json_reference.h) finds in the line: a verdict consistent with its
// acceptance and limits, and for a tool use the fields it decoded. Every
// kernel path the CPU supports must give exactly the same answers, for the
// scanner and for the UTF-8 check. The sanitizers catch reads out of bounds;
// deep nesting must not exhaust the stack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/fuzz/json_reference.h"
#include "adapter/simd/isa.h"
#include "adapter/tests/text_support.h"
#include "adapter/text.h"
#include "adapter/transcript_scanner.h"

namespace {

using tarnel::transcript::Field;
using tarnel::transcript::Line;
using tarnel::transcript::ToolUse;
using tarnel::transcript::Verdict;

// A field with its decoded text, comparable across the forms of a line.
struct Value {
  Field field;
  std::u32string text;
};

struct Answer {
  Verdict verdict;
  bool input_is_object;
  Value name, skill, command;
};

bool same_value(const Value& a, const Value& b) {
  return a.field.kind == b.field.kind && a.field.truthy == b.field.truthy && a.text == b.text;
}

bool same(const Answer& a, const Answer& b) {
  return a.verdict == b.verdict && a.input_is_object == b.input_is_object &&
         same_value(a.name, b.name) && same_value(a.skill, b.skill) &&
         same_value(a.command, b.command);
}

// Two forms agree when they answer the same, or when one skips a line that the
// other hands to the host: a line with both a fault and a value beyond the
// limits may meet either first (block-wise checks see different offsets in
// different widths), and the host refuses such a line in the end all the same.
bool agree(const Answer& a, const Answer& b) {
  if (same(a, b)) return true;
  const auto skip_or_host = [](Verdict v) { return v == Verdict::skip || v == Verdict::ask_host; };
  return skip_or_host(a.verdict) && skip_or_host(b.verdict);
}

void require(bool condition) {
  if (!condition) std::abort();
}

// What every answer must satisfy on its own.
void check_shape(const Answer& a, const Line& line) {
  if (a.verdict != Verdict::tool_use) {
    require(same(a, Answer{a.verdict, false, {}, {}, {}}));
    return;
  }
  for (const Value* v : {&a.name, &a.skill, &a.command}) {
    const Field& f = v->field;
    if (f.kind == Field::Kind::text) {
      require(f.begin <= f.end && f.end <= line.size);
      require(f.truthy == !v->text.empty());
    } else {
      require(f.begin == f.end && v->text.empty());
    }
    if (f.kind == Field::Kind::absent) require(!f.truthy);
  }
  if (!a.input_is_object)
    require(a.skill.field.kind == Field::Kind::absent &&
            a.command.field.kind == Field::Kind::absent);
}

using Decoded = json_reference::Value;

// Whether a decoded line is a tool-use record: an object whose last "type" is
// the text "tool_use".
bool is_tool_use(const Decoded& line) {
  if (line.kind != Decoded::Kind::object) return false;
  const Decoded* type = line.member(U"type");
  return type != nullptr && type->kind == Decoded::Kind::string && type->text == U"tool_use";
}

// Whether the scanner's field stands for the decoded value `want` (null when
// the key is missing): absent for null, the same text, or another value of the
// same truthiness.
bool same_field(const Value& got, const Decoded* want) {
  if (want == nullptr || want->kind == Decoded::Kind::null)
    return got.field.kind == Field::Kind::absent;
  if (want->kind == Decoded::Kind::string)
    return got.field.kind == Field::Kind::text && got.text == want->text;
  return got.field.kind == Field::Kind::other && got.field.truthy == want->truthy;
}

void check_fields(const Answer& a, const Decoded& record) {
  require(same_field(a.name, record.member(U"name")));
  const Decoded* input = record.member(U"input");
  const bool input_is_object = input != nullptr && input->kind == Decoded::Kind::object;
  require(a.input_is_object == input_is_object);
  require(same_field(a.skill, input_is_object ? input->member(U"skill") : nullptr));
  require(same_field(a.command, input_is_object ? input->member(U"command") : nullptr));
}

// The verdict the contract allows for what the reference found:
// - a line the decoder refuses is never a tool use; it goes to the host only
//   when a value beyond the limits comes before its fault (the host then
//   refuses it, or stops at that value);
// - an accepted line that is not a tool-use record is skipped;
// - an accepted tool-use record is reported with its fields, or handed to the
//   host when it holds a value beyond the limits.
void check_against_reference(const Answer& a, const json_reference::Result& ref) {
  if (!ref.judged) {
    require(a.verdict != Verdict::tool_use);
  } else if (!ref.accepted) {
    require(a.verdict == Verdict::skip || (a.verdict == Verdict::ask_host && ref.beyond_limits));
  } else if (!is_tool_use(ref.value)) {
    require(a.verdict == Verdict::skip);
  } else if (ref.beyond_limits) {
    require(a.verdict == Verdict::ask_host);
  } else {
    require(a.verdict == Verdict::tool_use);
    check_fields(a, ref.value);
  }
}

// Small limits as well as the defaults, so that the fuzzer reaches ask_host.
const tarnel::transcript::Limits small_limits{6, 4};

// One scan of `line`, checked on its own and against the reference's decoding
// of its code points.
Answer scan_with(const Line& line, const tarnel::transcript::Limits& limits,
                 const json_reference::Result& ref) {
  ToolUse use;
  const Verdict verdict = tarnel::transcript::scan(line, use, limits);
  const auto value = [&line](const Field& f) { return Value{f, text_of(f, line)}; };
  Answer a{verdict, use.input_is_object, value(use.name), value(use.skill), value(use.command)};
  check_shape(a, line);
  check_against_reference(a, ref);
  return a;
}

// Scans the code points `line` in each form that holds them; all must agree.
// The answers, UCS-4 first, then each other form the line has.
std::vector<Answer> check_forms(const std::u32string& line,
                                const tarnel::transcript::Limits& limits,
                                const json_reference::Result& ref) {
  bool latin1 = true, ucs2 = true, utf8 = true;
  for (const char32_t c : line) {
    latin1 = latin1 && c < 0x100;
    ucs2 = ucs2 && c < 0x10000;
    utf8 = utf8 && !(c >= 0xD800 && c <= 0xDFFF) && c <= 0x10FFFF;
  }
  std::vector<Answer> answers;
  answers.reserve(4);  // `wide` stays where it is
  answers.push_back(scan_with(Line::ucs4(line), limits, ref));
  const Answer& wide = answers.front();
  const auto add = [&](const Line& form) {
    Answer a = scan_with(form, limits, ref);
    require(agree(a, wide));
    answers.push_back(std::move(a));
  };
  if (latin1) {
    const std::basic_string<std::uint8_t> units(line.begin(), line.end());
    add(Line::latin1(units));
  }
  if (ucs2) {
    const std::u16string units(line.begin(), line.end());
    add(Line::ucs2(units));
  }
  if (utf8) {
    const std::string bytes = tarnel::text::encode_utf8(line);
    add(Line::utf8(bytes));
  }
  return answers;
}

// The paths this CPU can run.
std::vector<tarnel::simd::Isa> runnable_paths() {
  std::vector<tarnel::simd::Isa> paths;
  for (const tarnel::simd::Isa isa : tarnel::simd::all_isas)
    if (tarnel::simd::supported(isa)) paths.push_back(isa);
  return paths;
}
const std::vector<tarnel::simd::Isa> paths = runnable_paths();

// Every form on every path: each path checks its forms, and every path must
// answer exactly as the portable one, form by form.
void check_code_points(const std::u32string& line, const tarnel::transcript::Limits& limits) {
  const json_reference::Result ref =
      json_reference::decode(line, {limits.max_depth, limits.max_int_digits});
  std::vector<Answer> first;
  for (const tarnel::simd::Isa isa : paths) {
    tarnel::simd::force(isa);
    const std::vector<Answer> answers = check_forms(line, limits, ref);
    if (first.empty()) first = answers;
    for (std::size_t i = 0; i < answers.size(); ++i) require(same(answers[i], first[i]));
  }
}

// The UTF-8 check of `bytes`, and of its every suffix and prefix near the
// ends, is the same on every path.
void check_utf8(std::string_view bytes) {
  const auto on_all = [](std::string_view s) {
    tarnel::simd::force(paths.front());
    const bool want = tarnel::text::is_valid_utf8(s);
    for (const tarnel::simd::Isa isa : paths) {
      tarnel::simd::force(isa);
      require(tarnel::text::is_valid_utf8(s) == want);
    }
  };
  on_all(bytes);
  for (std::size_t cut = 1; cut <= 4 && cut <= bytes.size(); ++cut) {
    on_all(bytes.substr(cut));
    on_all(bytes.substr(0, bytes.size() - cut));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_utf8(bytes);
  for (const tarnel::transcript::Limits& chosen : {small_limits, tarnel::transcript::Limits{}}) {
    // The bytes as Latin-1 text: each byte one code point.
    check_code_points(std::u32string(data, data + size), chosen);
    // The bytes as UTF-8, when they are.
    if (tarnel::text::is_valid_utf8(bytes)) {
      check_code_points(tarnel::text::decode_utf8(bytes), chosen);
    }
    // The bytes as UCS-2 units: reaches lone surrogates and wide characters.
    std::u32string units;
    for (std::size_t i = 0; i + 1 < size; i += 2)
      units.push_back(char32_t(data[i] | data[i + 1] << 8));
    check_code_points(units, chosen);
  }
  return 0;
}
