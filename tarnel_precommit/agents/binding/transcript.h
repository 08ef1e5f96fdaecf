// Transcript scanning on the host side: the native scanner over host text or
// raw UTF-8, the host decoder for everything the scanner leaves to it, and the
// name lists both feed.
#pragma once

#include <Python.h>

#include <string_view>

#include "adapter/transcript_usage.h"

#include "module_state.h"
#include "ref.h"

namespace tarnel::binding {

// A host list of distinct names, in order of first appearance. Membership is
// the list's own (`name in list`, the host's equality), answered by a hashed set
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

// The four name lists of one scan, kept as host lists so that names from the
// native scanner and from the host decoder are de-duplicated together.
class UsageLists {
 public:
  bool init();
  // A use the native scanner found in `line`, a line of host text.
  bool add(const transcript::Use& use, PyObject* line);
  // A use found in UTF-8 output, with its name.
  bool add(transcript::Use::Kind kind, std::string_view utf8_name, bool tarnel_skill);
  // One line that the host decoder takes (any object): decode and apply the rules.
  bool add_hosted_line(const ModuleState& state, PyObject* line);
  // One line of host text: the native scanner, or the host decoder where it must.
  bool add_text_line(const ModuleState& state, PyObject* line);

  // The pair (skills, summary or None).
  Ref result(const ModuleState& state) const;
  PyObject* skills() const { return skills_.list(); }
  // The summary dict, or None.
  Ref summary(const ModuleState& state) const;

 private:
  // The usage rules' questions asked of a decoded record (host objects).
  class HostedRecord;

  bool add_named(transcript::Use::Kind kind, PyObject* name, bool tarnel_skill);
  int apply_rules(const ModuleState& state, PyObject* entry);

  NameList skills_, mcp_calls_, cli_calls_, tarnel_skills_;
};

// Whether json.loads is still the decoder bound at import. -1 on error.
int decodes_natively(const ModuleState& state);

// Reads the transcript of `checkpoint_id` natively (index 0, then index 1) and
// scans it in place into `lists`. Returns 1 when a transcript was read, 0 when
// neither index could be read, -1 with an exception set.
int scan_transcript_in_place(const ModuleState& state, PyObject* checkpoint_id, PyObject* repo_root,
                             UsageLists& lists);

}  // namespace tarnel::binding
