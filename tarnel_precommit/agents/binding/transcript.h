// _parse_transcript: str lines through the native scanner, anything it leaves
// (and every line once `json.loads` is replaced) through `json.loads`.
#pragma once

#include <Python.h>

#include "module_state.h"

namespace tarnel::binding {

// Whether json.loads is still the decoder bound at import. -1 on error.
int decodes_natively(const ModuleState& state);

}  // namespace tarnel::binding
