// The branch probe, the trailer lookup and the checkpoint store readers.
#include "checkpoint_store.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "adapter/checkpoint_layout.h"

#include "callables.h"
#include "git_bridge.h"
#include "host_calls.h"
#include "module_state.h"
#include "ref.h"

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
  if (!run_git(state, argv, repo_root, OutputMode::text, timeout, result)) return -1;
  const int zero = exited_zero(result);
  if (zero == 1) text = std::move(result.stdout_text);
  return zero;
}

// Shows the candidates named by `name_of` in turn and hands the text of each
// that git shows to `answer_from` (1: the answer is in `answer`; 0: try the
// next one). None when no candidate gives an answer.
template <class NameOf, class AnswerFrom>
PyObject* first_answer(const ModuleState& state, std::size_t candidates, NameOf name_of,
                       PyObject* checkpoint_id, PyObject* repo_root, std::chrono::seconds timeout,
                       AnswerFrom answer_from) {
  if (holds_nul(checkpoint_id)) Py_RETURN_NONE;
  for (std::size_t i = 0; i < candidates; ++i) {
    Ref name = name_of(state, checkpoint_id, i);
    if (!name) return nullptr;
    Ref text;
    const int shown = show(state, name.get(), repo_root, timeout, text);
    if (shown < 0) return nullptr;
    if (shown == 0) continue;
    Ref answer;
    const int answered = answer_from(text, answer);
    if (answered < 0) return nullptr;
    if (answered == 1) return answer.release();
  }
  Py_RETURN_NONE;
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
  if (!run_git(state, argv, args[0], OutputMode::bytes, checkpoint::query_timeout, result))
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
  PyObject* argv[] = {n.git, n.log, n.one, state.trailer_format, commit_hash};
  GitResult result;
  if (!run_git(state, argv, args[2], OutputMode::text, checkpoint::query_timeout, result))
    return nullptr;
  if (!result.completed) Py_RETURN_NONE;
  PyObject* output = result.stdout_text.get();
  if (PyUnicode_CheckExact(output)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(output, &size);
    if (utf8 != nullptr) {
      const auto id = checkpoint::checkpoint_id_from_trailers(std::string_view(utf8, size_t(size)));
      if (!id || id->find('\0') != std::string_view::npos) Py_RETURN_NONE;
      return PyUnicode_DecodeUTF8(id->data(), Py_ssize_t(id->size()), "strict");
    }
    // Text with lone surrogates has no UTF-8 form: it is trimmed by its own
    // `strip`, as str trims it. Any other failure (MemoryError) is raised.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;
    PyErr_Clear();
  }
  Ref stripped = call_method(output, n.strip);
  if (!stripped) return nullptr;
  const int nonempty = truth(stripped);
  if (nonempty < 0) return nullptr;
  if (nonempty == 0 || (PyUnicode_Check(stripped.get()) && holds_nul(stripped.get())))
    Py_RETURN_NONE;
  return stripped.release();
}

PyObject* read_checkpoint_metadata(ModuleState& state, PyObject* const* args) {
  // The first document that decodes is the answer: itself when it is a dict,
  // None otherwise.
  const auto document_of = [&state](const Ref& text, Ref& answer) {
    const int decoded = decode_json(state, text.get(), answer);
    if (decoded == 1 && !PyDict_Check(answer.get())) answer = Ref::borrow(Py_None);
    return decoded;
  };
  return first_answer(state, metadata_candidates, metadata_object_name, args[1], args[2],
                      checkpoint::query_timeout, document_of);
}

PyObject* read_transcript_lines(ModuleState& state, PyObject* const* args) {
  const auto lines_of = [&state](const Ref& text, Ref& answer) {
    Ref stripped = call_method(text.get(), state.names.strip);
    if (!stripped) return -1;
    answer = call_method(stripped.get(), state.names.split, state.names.line_feed);
    return answer ? 1 : -1;
  };
  return first_answer(state, transcript_candidates, transcript_object_name, args[1], args[2],
                      checkpoint::transcript_timeout, lines_of);
}

}  // namespace tarnel::binding
