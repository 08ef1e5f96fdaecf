// Implementations of the module's callables. Each receives the shared context
// and its checked arguments (`self` first for instance methods).
#pragma once

#include <Python.h>

#include "context.h"
#include "ref.h"

namespace tarnel::binding {

PyObject* is_available(PyObject* context, PyObject* const* args);
PyObject* get_agent_session_id_for_commit(PyObject* context, PyObject* const* args);
PyObject* get_telemetry_for_commit(PyObject* context, PyObject* const* args);
PyObject* get_checkpoint_id(PyObject* context, PyObject* const* args);
PyObject* read_checkpoint_metadata(PyObject* context, PyObject* const* args);
PyObject* read_transcript_lines(PyObject* context, PyObject* const* args);
PyObject* parse_transcript(PyObject* context, PyObject* const* args);
PyObject* safe_float(PyObject* context, PyObject* const* args);
PyObject* safe_str(PyObject* context, PyObject* const* args);

// Shared by the methods above.

// The object names of a checkpoint's metadata (3) or transcript (2) candidates,
// built from the current CHECKPOINT_BRANCH. Returns false with an exception set.
bool metadata_object_names(Context* ctx, PyObject* checkpoint_id, Ref (&names)[3]);
bool transcript_object_names(Context* ctx, PyObject* checkpoint_id, Ref (&names)[2]);

// json.loads(text) through the module's `json`. A decode failure (the decoder's
// error, any ValueError, a RecursionError) gives an empty handle with no
// exception set; other exceptions are left set (ok == false).
Ref decode_json(Context* ctx, PyObject* text, bool& ok);

// `self.<name>(a, b)`.
PyObject* call_step(PyObject* self, const char* name, PyObject* a, PyObject* b);

}  // namespace tarnel::binding
