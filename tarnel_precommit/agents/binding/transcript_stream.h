// The transcript read with git and scanned while git still writes it.
#pragma once

#include <Python.h>

#include "module_state.h"
#include "usage_lists.h"

namespace tarnel::binding {

// Reads the transcript of `checkpoint_id` natively (index 0, then index 1) and
// scans it in place into `lists`. Returns 1 when a transcript was read, 0 when
// neither index could be read, -1 with an exception set.
int scan_transcript_in_place(const ModuleState& state, PyObject* checkpoint_id, PyObject* repo_root,
                             UsageLists& lists);

}  // namespace tarnel::binding
