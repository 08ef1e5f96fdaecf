// The transcript usage parser: skills, the package's MCP tools and its
// command-line subcommands, read from tool-use records only.
#include "transcript.h"

#include <cstddef>
#include <cstdint>
#include <optional>

#include "adapter/transcript_scanner.h"
#include "adapter/transcript_usage.h"

#include "callables.h"
#include "interpreter_lock.h"
#include "module_state.h"
#include "ref.h"
#include "usage_lists.h"

namespace tarnel::binding {

namespace {

// A str line as the scanner reads it, at its own width.
transcript::Line units_of(PyObject* line) {
  const std::size_t length = std::size_t(PyUnicode_GET_LENGTH(line));
  const void* data = PyUnicode_DATA(line);
  switch (PyUnicode_KIND(line)) {
    case PyUnicode_1BYTE_KIND:
      return transcript::Line::latin1({static_cast<const std::uint8_t*>(data), length});
    case PyUnicode_2BYTE_KIND:
      return transcript::Line::ucs2({static_cast<const char16_t*>(data), length});
    default:
      return transcript::Line::ucs4({static_cast<const char32_t*>(data), length});
  }
}

bool handle_verdict(const ModuleState& state, UsageLists& lists, transcript::Verdict verdict,
                    const transcript::ToolUse& record, const transcript::Line& units,
                    PyObject* line) {
  switch (verdict) {
    case transcript::Verdict::skip:
      return true;
    case transcript::Verdict::tool_use: {
      const std::optional<transcript::Use> use = transcript::use_of(record, units);
      return !use || lists.add(*use, line, units);
    }
    case transcript::Verdict::ask_host:
      break;
  }
  return lists.add_hosted_line(state, line);
}

// One str line: the native scanner, or `json.loads` where it must.
bool add_text_line(const ModuleState& state, UsageLists& lists, PyObject* line) {
  const transcript::Line units = units_of(line);
  transcript::ToolUse record;
  const transcript::Verdict verdict = transcript::scan(units, record);
  return handle_verdict(state, lists, verdict, record, units, line);
}

}  // namespace

int decodes_natively(const ModuleState& state) {
  Ref loads = lookup_facility(state, state.names.json, state.names.loads);
  if (!loads) return -1;
  return loads.get() == state.json_loads ? 1 : 0;
}

PyObject* parse_transcript(ModuleState& state, PyObject* const* args) {
  PyObject* lines = args[0];
  UsageLists lists;
  if (!lists.init()) return nullptr;
  const int native = decodes_natively(state);
  if (native < 0) return nullptr;
  // The list is read by index at each step, as iterating it would, so that a
  // list that Python code changes meanwhile (a signal handler or another thread
  // while the pacer lets them run, a replaced decoder, a record's own `get` or
  // `==`) is still walked safely: the size is asked again after the pacer, and
  // the line is held by a reference of its own while it is scanned.
  Pacer pacer;
  for (Py_ssize_t i = 0;; ++i) {
    if (!pacer.step()) return nullptr;
    if (i >= PyList_GET_SIZE(lines)) break;
    Ref line = Ref::borrow(PyList_GET_ITEM(lines, i));
    const int nonempty = PyObject_IsTrue(line.get());
    if (nonempty < 0) return nullptr;
    if (nonempty == 0) continue;
    const bool ok = native == 1 && PyUnicode_CheckExact(line.get())
                        ? add_text_line(state, lists, line.get())
                        : lists.add_hosted_line(state, line.get());
    if (!ok) return nullptr;
  }
  return lists.result(state).release();
}

}  // namespace tarnel::binding
