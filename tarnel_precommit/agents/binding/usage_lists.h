// The name lists of one transcript scan, fed by the native scanner and by
// `json.loads` alike, and the usage rules asked of a decoded record.
#pragma once

#include <Python.h>

#include <string_view>

#include "adapter/transcript_scanner.h"
#include "adapter/transcript_usage.h"

#include "module_state.h"
#include "ref.h"

namespace tarnel::binding {

// A Python list of distinct names, in order of first appearance. Membership is
// the list's own (`name in list`, Python's equality), answered by a hashed set
// of the names while every name is an exact str; a str subclass with an equality
// of its own (from a replaced decoder) falls back to searching the list.
class NameList {
 public:
  bool init();
  // Appends `name` unless an equal element is already there.
  bool add(PyObject* name);
  PyObject* list() const { return list_.get(); }
  bool empty() const { return PyList_GET_SIZE(list_.get()) == 0; }

 private:
  Ref list_;
  Ref exact_;               // the exact str elements
  bool only_exact_ = true;  // every element is an exact str
};

// The four name lists of one scan, kept as Python lists so that names from the
// native scanner and from `json.loads` are de-duplicated together.
class UsageLists {
 public:
  bool init();
  // A use the native scanner found in `line`, a str read as `units`.
  bool add(const transcript::Use& use, PyObject* line, const transcript::Line& units);
  // A use found in UTF-8 output, with its name.
  bool add(transcript::Use::Kind kind, std::string_view utf8_name, bool tarnel_skill);
  // One line for `json.loads` (any object): decode and apply the rules.
  bool add_hosted_line(const ModuleState& state, PyObject* line);

  // The pair (skills, summary or None).
  Ref result(const ModuleState& state) const;
  PyObject* skills() const { return skills_.list(); }
  // The summary dict, or None.
  Ref summary(const ModuleState& state) const;

 private:
  // The usage rules' questions asked of a decoded record (Python objects).
  class HostedRecord;

  bool add_named(transcript::Use::Kind kind, PyObject* name, bool tarnel_skill);
  int apply_rules(const ModuleState& state, PyObject* entry);

  NameList skills_, mcp_calls_, cli_calls_, tarnel_skills_;
};

}  // namespace tarnel::binding
