// The branch probe, the trailer lookup, the checkpoint store readers and the
// session id lookup.
#include <string>

#include "checkpoint_layout.h"
#include "git_bridge.h"
#include "host.h"
#include "methods.h"

namespace tarnel::binding {

namespace {

// Host text for each of `parts`, in order, into `out`.
bool texts(std::initializer_list<const char*> parts, Ref* out) {
  // Stops at the first string that cannot be made, with the host exception set. `out` is not
  // bounds-checked, so the caller's array needs a slot for each part.
  for (const char* part : parts) {
    *out = Ref::steal(PyUnicode_FromString(part));
    if (!*out) return false;
    ++out;
  }
  return true;
}

// The branch as the object names spell it: the text form of the module's
// CHECKPOINT_BRANCH at this moment.
bool branch_code_points(Context* ctx, std::u32string& out) {
  Ref branch = Ref::steal(lookup_global(ctx, "CHECKPOINT_BRANCH"));
  if (!branch) return false;
  // A null format spec formats as an f-string does, so a CHECKPOINT_BRANCH that is not a str is
  // still spelled as text here.
  Ref text = Ref::steal(PyObject_Format(branch.get(), nullptr));
  if (!text) return false;
  return code_points_of(text.get(), out);
}

// N comes from the caller's array, and `build` must return at least that many names. The branch is
// read once, so the candidates of one call agree on it even if the global changes while git runs.
template <size_t N, class Build>
bool object_names(Context* ctx, PyObject* checkpoint_id, Ref (&names)[N], Build build) {
  std::u32string branch, id;
  if (!branch_code_points(ctx, branch) || !code_points_of(checkpoint_id, id)) return false;
  const auto built = build(branch, id);
  for (size_t i = 0; i < N; ++i) {
    names[i] = Ref::steal(text_from_code_points(built[i]));
    if (!names[i]) return false;
  }
  return true;
}

// `git show <object>` in text mode; `text` is left empty unless it succeeded.
bool show(Context* ctx, PyObject* object, PyObject* repo_root, int timeout_seconds, Ref& text) {
  Ref argv[3];
  if (!texts({"git", "show"}, argv)) return false;
  argv[2] = Ref::borrow(object);
  // `raw` holds plain pointers; `argv` has to stay alive until run_git returns.
  PyObject* raw[] = {argv[0].get(), argv[1].get(), argv[2].get()};
  GitResult result;
  if (!run_git(ctx, raw, 3, repo_root, OutputMode::text, timeout_seconds, result)) return false;
  // Negative means a host exception is set, 0 that git did not succeed, 1 that it did. Only the
  // first returns false; for 0 the caller sees true with a null `text` and can try its next
  // candidate.
  const int zero = exited_zero(result);
  if (zero < 0) return false;
  if (zero == 1) text = std::move(result.stdout_text);
  return true;
}

}  // namespace

bool metadata_object_names(Context* ctx, PyObject* checkpoint_id, Ref (&names)[3]) {
  return object_names(ctx, checkpoint_id, names, checkpoint::metadata_objects);
}

bool transcript_object_names(Context* ctx, PyObject* checkpoint_id, Ref (&names)[2]) {
  return object_names(ctx, checkpoint_id, names, checkpoint::transcript_objects);
}

// Three outcomes: `ok` with a value, `ok` with an empty Ref for text that does not decode, and not
// `ok` with an exception set. JSON null yields None, which is a value and not an empty Ref.
Ref decode_json(Context* ctx, PyObject* text, bool& ok) {
  ok = false;
  Ref loads = Ref::steal(lookup_facility(ctx, "json", "loads"));
  if (!loads) return {};
  Ref value = Ref::steal(PyObject_CallOneArg(loads.get(), text));
  if (value) {
    ok = true;
    return value;
  }
  // Nesting too deep for the decoder counts as undecodable text, like a syntax error.
  if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_RecursionError)) {
    PyErr_Clear();
    ok = true;
    return {};
  }
  // Taking the exception out clears the error state, so the lookup below can run host code. If
  // that lookup fails, its own error is dropped and the original one is raised again.
  PyObject* raised = PyErr_GetRaisedException();
  Ref error_type = Ref::steal(lookup_facility(ctx, "json", "JSONDecodeError"));
  if (error_type && PyErr_GivenExceptionMatches(raised, error_type.get())) {
    Py_DECREF(raised);
    ok = true;
    return {};
  }
  if (!error_type) PyErr_Clear();
  PyErr_SetRaisedException(raised);
  return {};
}

// Goes through attribute lookup on `self`, so a subclass's override of the step runs. `a` and `b`
// must not be null, because a null ends the argument list early.
PyObject* call_step(PyObject* self, const char* name, PyObject* a, PyObject* b) {
  Ref method_name = Ref::steal(PyUnicode_InternFromString(name));
  if (!method_name) return nullptr;
  return PyObject_CallMethodObjArgs(self, method_name.get(), a, b, nullptr);
}

PyObject* is_available(PyObject* context, PyObject* const* args) {
  Context* ctx = as_context(context);
  Ref argv[4];
  if (!texts({"git", "rev-parse", "--verify"}, argv)) return nullptr;
  // The global is passed to git as it stands, without the formatting that branch_code_points
  // applies.
  argv[3] = Ref::steal(lookup_global(ctx, "CHECKPOINT_BRANCH"));
  if (!argv[3]) return nullptr;
  PyObject* raw[] = {argv[0].get(), argv[1].get(), argv[2].get(), argv[3].get()};
  GitResult result;
  if (!run_git(ctx, raw, 4, args[0], OutputMode::bytes, 5, result)) return nullptr;
  const int zero = exited_zero(result);
  if (zero < 0) return nullptr;
  return PyBool_FromLong(zero);
}

PyObject* get_checkpoint_id(PyObject* context, PyObject* const* args) {
  Context* ctx = as_context(context);
  PyObject* commit_hash = args[1];
  // An empty hash has no first character to test and goes on to git. One that starts like an
  // option is answered with None before git could read it as one.
  if (PyUnicode_GET_LENGTH(commit_hash) > 0) {
    const char32_t first = PyUnicode_READ_CHAR(commit_hash, 0);
    if (checkpoint::looks_like_option(std::u32string_view(&first, 1))) Py_RETURN_NONE;
  }
  Ref argv[5];
  if (!texts({"git", "log", "-1", checkpoint::trailer_format.data()}, argv)) return nullptr;
  argv[4] = Ref::borrow(commit_hash);
  PyObject* raw[] = {argv[0].get(), argv[1].get(), argv[2].get(), argv[3].get(), argv[4].get()};
  GitResult result;
  if (!run_git(ctx, raw, 5, args[2], OutputMode::text, 5, result)) return nullptr;
  if (!result.completed) Py_RETURN_NONE;
  PyObject* output = result.stdout_text.get();
  // `utf8` points into memory owned by `output`, so `result` must outlive its use. Output that is
  // not an exact str, or that holds lone surrogates, takes the host's strip further down instead.
  if (PyUnicode_CheckExact(output)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(output, &size);
    if (utf8 != nullptr) {
      const auto id = checkpoint::checkpoint_id_from_trailers(std::string_view(utf8, size_t(size)));
      if (!id) Py_RETURN_NONE;
      return PyUnicode_DecodeUTF8(id->data(), Py_ssize_t(id->size()), "strict");
    }
    PyErr_Clear();  // text the host cannot write as UTF-8: trim it as the host does
  }
  Ref stripped = Ref::steal(PyObject_CallMethod(output, "strip", nullptr));
  if (!stripped) return nullptr;
  const int nonempty = PyObject_IsTrue(stripped.get());
  if (nonempty < 0) return nullptr;
  if (nonempty == 0) Py_RETURN_NONE;
  return stripped.release();
}

// A candidate that git does not show, or that does not decode, is passed over. The first that
// decodes ends the search: if the second holds [1], the answer is None and the third is never
// read.
PyObject* read_checkpoint_metadata(PyObject* context, PyObject* const* args) {
  Context* ctx = as_context(context);
  Ref names[3];
  if (!metadata_object_names(ctx, args[1], names)) return nullptr;
  for (Ref& name : names) {
    Ref text;
    if (!show(ctx, name.get(), args[2], 5, text)) return nullptr;
    if (!text) continue;
    bool ok = false;
    Ref document = decode_json(ctx, text.get(), ok);
    if (!ok) return nullptr;
    if (!document) continue;
    if (PyDict_Check(document.get())) return document.release();
    Py_RETURN_NONE;
  }
  Py_RETURN_NONE;
}

PyObject* read_transcript_lines(PyObject* context, PyObject* const* args) {
  Context* ctx = as_context(context);
  Ref names[2];
  if (!transcript_object_names(ctx, args[1], names)) return nullptr;
  for (Ref& name : names) {
    Ref text;
    if (!show(ctx, name.get(), args[2], 10, text)) return nullptr;
    // Tests for a null Ref, not for empty text. An empty transcript that git shows is therefore an
    // answer: it splits into a list of one empty string, while "a\nb\n" gives "a" and "b".
    if (!text) continue;
    Ref stripped = Ref::steal(PyObject_CallMethod(text.get(), "strip", nullptr));
    if (!stripped) return nullptr;
    return PyObject_CallMethod(stripped.get(), "split", "s", "\n");
  }
  Py_RETURN_NONE;
}

// Chains the two steps through `self`, so their results may come from overrides and are checked
// again here. A falsy id, or a document that is empty or not a dict, gives None.
PyObject* get_agent_session_id_for_commit(PyObject* context, PyObject* const* args) {
  (void)context;
  PyObject* self = args[0];
  Ref checkpoint_id = Ref::steal(call_step(self, "_get_checkpoint_id", args[1], args[2]));
  if (!checkpoint_id) return nullptr;
  const int has_id = PyObject_IsTrue(checkpoint_id.get());
  if (has_id < 0) return nullptr;
  if (has_id == 0) Py_RETURN_NONE;
  Ref document =
      Ref::steal(call_step(self, "_read_checkpoint_metadata", checkpoint_id.get(), args[2]));
  if (!document) return nullptr;
  const int has_document = PyObject_IsTrue(document.get());
  if (has_document < 0) return nullptr;
  if (has_document == 0 || !PyDict_Check(document.get())) Py_RETURN_NONE;
  Ref session_id = Ref::steal(get_key(document.get(), "session_id"));
  if (!session_id) return nullptr;
  if (!PyUnicode_Check(session_id.get())) Py_RETURN_NONE;
  // The stripped copy only decides whether the id is blank. The caller gets the original, so " s1
  // " comes back with its spaces.
  Ref stripped = Ref::steal(PyObject_CallMethod(session_id.get(), "strip", nullptr));
  if (!stripped) return nullptr;
  const int nonblank = PyObject_IsTrue(stripped.get());
  if (nonblank < 0) return nullptr;
  if (nonblank == 0) Py_RETURN_NONE;
  return session_id.release();
}

}  // namespace tarnel::binding
