// The branch probe, the trailer lookup and the checkpoint store readers.
#include "checkpoint_store.h"

#include <string>

#include "callables.h"
#include "checkpoint_layout.h"
#include "git_bridge.h"
#include "host_calls.h"

namespace tarnel::binding {

namespace {

// The branch as the object names spell it: the text form of the module's
// CHECKPOINT_BRANCH at this moment.
bool branch_code_points(const ModuleState& state, std::u32string& out) {
  Ref branch = lookup_global(state, state.names.CHECKPOINT_BRANCH);
  if (!branch) return false;
  Ref text = Ref::steal(PyObject_Format(branch.get(), nullptr));
  return text && code_points_of(text.get(), out);
}

template <class Build>
Ref object_name(const ModuleState& state, PyObject* checkpoint_id, std::size_t index, Build build) {
  std::u32string branch, id;
  if (!branch_code_points(state, branch) || !code_points_of(checkpoint_id, id)) return {};
  return text_from_code_points(build(branch, id)[index]);
}

// `git show <object>` in text mode: 1 with the output in `text` when git
// succeeded, 0 when it did not.
int show(const ModuleState& state, PyObject* object, PyObject* repo_root,
         std::chrono::seconds timeout, Ref& text) {
  PyObject* argv[] = {state.names.git, state.names.show, object};
  GitResult result;
  if (!run_git(state, argv, 3, repo_root, OutputMode::text, timeout, result)) return -1;
  const int zero = exited_zero(result);
  if (zero == 1) text = std::move(result.stdout_text);
  return zero;
}

}  // namespace

Ref metadata_object_name(const ModuleState& state, PyObject* checkpoint_id, std::size_t index) {
  return object_name(state, checkpoint_id, index, checkpoint::metadata_objects);
}

Ref transcript_object_name(const ModuleState& state, PyObject* checkpoint_id, std::size_t index) {
  return object_name(state, checkpoint_id, index, checkpoint::transcript_objects);
}

PyObject* is_available(ModuleState& state, PyObject* const* args) {
  const Names& n = state.names;
  Ref branch = lookup_global(state, n.CHECKPOINT_BRANCH);
  if (!branch) return nullptr;
  PyObject* argv[] = {n.git, n.rev_parse, n.verify, branch.get()};
  GitResult result;
  if (!run_git(state, argv, 4, args[0], OutputMode::bytes, checkpoint::query_timeout, result))
    return nullptr;
  const int zero = exited_zero(result);
  if (zero < 0) return nullptr;
  return PyBool_FromLong(zero);
}

PyObject* get_checkpoint_id(ModuleState& state, PyObject* const* args) {
  const Names& n = state.names;
  PyObject* commit_hash = args[1];
  if (PyUnicode_GET_LENGTH(commit_hash) > 0) {
    const char32_t first = PyUnicode_READ_CHAR(commit_hash, 0);
    if (checkpoint::looks_like_option(std::u32string_view(&first, 1))) Py_RETURN_NONE;
  }
  Ref format = Ref::steal(PyUnicode_FromStringAndSize(
      checkpoint::trailer_format.data(), Py_ssize_t(checkpoint::trailer_format.size())));
  if (!format) return nullptr;
  PyObject* argv[] = {n.git, n.log, n.one, format.get(), commit_hash};
  GitResult result;
  if (!run_git(state, argv, 5, args[2], OutputMode::text, checkpoint::query_timeout, result))
    return nullptr;
  if (!result.completed) Py_RETURN_NONE;
  PyObject* output = result.stdout_text.get();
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
  Ref stripped = call_method(output, n.strip);
  if (!stripped) return nullptr;
  const int nonempty = truth(stripped);
  if (nonempty < 0) return nullptr;
  if (nonempty == 0) Py_RETURN_NONE;
  return stripped.release();
}

PyObject* read_checkpoint_metadata(ModuleState& state, PyObject* const* args) {
  for (std::size_t i = 0; i < metadata_candidates; ++i) {
    Ref name = metadata_object_name(state, args[1], i);
    if (!name) return nullptr;
    Ref text;
    const int shown = show(state, name.get(), args[2], checkpoint::query_timeout, text);
    if (shown < 0) return nullptr;
    if (shown == 0) continue;
    Ref document;
    const int decoded = decode_json(state, text.get(), document);
    if (decoded < 0) return nullptr;
    if (decoded == 0) continue;
    if (PyDict_Check(document.get())) return document.release();
    Py_RETURN_NONE;
  }
  Py_RETURN_NONE;
}

PyObject* read_transcript_lines(ModuleState& state, PyObject* const* args) {
  for (std::size_t i = 0; i < transcript_candidates; ++i) {
    Ref name = transcript_object_name(state, args[1], i);
    if (!name) return nullptr;
    Ref text;
    const int shown = show(state, name.get(), args[2], checkpoint::transcript_timeout, text);
    if (shown < 0) return nullptr;
    if (shown == 0) continue;
    Ref stripped = call_method(text.get(), state.names.strip);
    if (!stripped) return nullptr;
    return call_method(stripped.get(), state.names.split, state.names.line_feed).release();
  }
  Py_RETURN_NONE;
}

}  // namespace tarnel::binding
