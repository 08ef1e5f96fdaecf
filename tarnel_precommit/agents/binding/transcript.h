// Transcript scanning on the host side: the native scanner over host text or
// raw UTF-8, the host decoder for everything the scanner leaves to it, and the
// name lists both feed.
#pragma once

#include <Python.h>

#include <string_view>

#include "context.h"
#include "ref.h"
#include "transcript_usage.h"

namespace tarnel::binding {

// The four name lists of one scan, kept as host lists so that names from the
// native scanner and from the host decoder are de-duplicated together.
class UsageLists {
 public:
  bool init();
  // A use found by the native scanner.
  bool add(const transcript::Use& use);
  // One line that the host decoder takes (any object): decode and apply the rules.
  bool add_hosted_line(Context* ctx, PyObject* line);
  // One line of host text: the native scanner, or the host decoder where it must.
  bool add_text_line(Context* ctx, PyObject* line);

  // The pair (skills, summary or None). Returns a new reference.
  PyObject* result() const;
  PyObject* skills() const { return skills_.get(); }
  // The summary dict, or None (new reference).
  PyObject* summary() const;

 private:
  int apply_rules(PyObject* entry);
  int add_skill(PyObject* input);
  int add_cli_call(PyObject* input);

  Ref skills_, mcp_calls_, cli_calls_, tarnel_skills_, stops_;
};

// Whether json.loads is still the decoder bound at import. -1 on error.
int decodes_natively(Context* ctx);

// Reads the transcript of `checkpoint_id` natively (index 0, then index 1) and
// scans it in place into `lists`. Returns 1 when a transcript was read, 0 when
// neither index could be read, -1 with an exception set.
int scan_transcript_in_place(Context* ctx, PyObject* checkpoint_id, PyObject* repo_root,
                             UsageLists& lists);

}  // namespace tarnel::binding
