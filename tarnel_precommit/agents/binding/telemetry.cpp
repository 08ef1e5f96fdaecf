// Commit telemetry: the checkpoint's metadata document normalised into an
// AgentTelemetry record, with the skills and tool usage of its transcript.
#include <Python.h>

#include <cstddef>
#include <utility>

#include "callables.h"
#include "git_bridge.h"
#include "host_calls.h"
#include "module_state.h"
#include "ref.h"
#include "transcript.h"
#include "transcript_stream.h"
#include "usage_lists.h"

namespace tarnel::binding {

namespace {

// Turns a commit's checkpoint metadata into one telemetry record, built in stages. The token
// counts come first, because they decide whether there is a record: when all are zero the result
// is None and the later stages are not run. After that, subagent counts, attribution, files and
// transcript usage are set as attributes on the record, and a stage whose data is absent leaves
// its attribute alone. Coercers, logger and record type are looked up in the module at each use,
// so replacements take effect. Any exception abandons the half-filled record.
constexpr const char* version_warning =
    "Entire checkpoint cli_version %r may be incompatible \xe2\x80\x94 tarnel was tested with 0.x";
// The escaped bytes are the UTF-8 form of a dash, decoded when log builds the host string. This
// message has no placeholder, so it is logged with a null argument.
constexpr const char* all_zero_message =
    "Entire checkpoint has all-zero tokens \xe2\x80\x94 skipping";

// `fn(source.get(key))` for the module global `fn` (a coercer), looked up as
// the call is made.
Ref coerce_key(const ModuleState& state, PyObject* fn, PyObject* source, PyObject* key) {
  Ref value = get_key(state, source, key);
  if (!value) return {};
  Ref callable = lookup_global(state, fn);
  if (!callable) return {};
  return Ref::steal(PyObject_CallOneArg(callable.get(), value.get()));
}

// `logger.<level>(message, *rest)` through the module's logger.
bool log(const ModuleState& state, PyObject* level, const char* message, PyObject* argument) {
  Ref logger = lookup_global(state, state.names.logger);
  if (!logger) return false;
  Ref text = Ref::steal(PyUnicode_FromString(message));
  if (!text) return false;
  PyObject* args[] = {logger.get(), text.get(), argument};
  // The count includes the logger, which goes first as the method's self. Without an argument it
  // is 2, and the null third slot is not read.
  const size_t nargs = argument != nullptr ? 3 : 2;
  // What the logger returns is dropped; only whether the call raised matters.
  return bool(Ref::steal(
      PyObject_VectorcallMethod(level, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
}

// The version check: a truthy cli_version that is not text starting with "0."
// draws the warning; nothing else depends on it.
[[gnu::noinline]] bool check_version(const ModuleState& state, PyObject* document) {
  const Names& n = state.names;
  PyObject* args[] = {document, n.cli_version, n.empty};
  Ref version = Ref::steal(
      PyObject_VectorcallMethod(n.get, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!version) return false;
  const int present = truth(version);
  if (present <= 0) return present == 0;
  if (PyUnicode_Check(version.get())) {
    Ref starts = call_method(version.get(), n.startswith, n.version_prefix);
    if (!starts) return false;
    const int compatible = truth(starts);
    if (compatible != 0) return compatible == 1;
  }
  return log(state, n.warning, version_warning, version.get());
}

// The token counts mapping of `source` (token_usage or its subagent_tokens):
// the coercer runs on input, cache creation, cache read, then output.
[[gnu::noinline]] Ref token_counts(const ModuleState& state, PyObject* source) {
  const Names& n = state.names;
  Ref uncached = coerce_key(state, n.safe_int, source, n.input_tokens);
  if (!uncached) return {};
  Ref cache_creation = coerce_key(state, n.safe_int, source, n.cache_creation_tokens);
  if (!cache_creation) return {};
  Ref cache_read = coerce_key(state, n.safe_int, source, n.cache_read_tokens);
  if (!cache_read) return {};
  Ref partial = Ref::steal(PyNumber_Add(uncached.get(), cache_creation.get()));
  if (!partial) return {};
  Ref input = Ref::steal(PyNumber_Add(partial.get(), cache_read.get()));
  if (!input) return {};
  Ref output = coerce_key(state, n.safe_int, source, n.output_tokens);
  if (!output) return {};
  Ref counts = Ref::steal(PyDict_New());
  if (!counts) return {};
  const std::pair<PyObject*, PyObject*> entries[] = {
      {n.input, input.get()},
      {n.output, output.get()},
      {n.cache_read, cache_read.get()},
      {n.cache_creation, cache_creation.get()},
      {n.input_uncached, uncached.get()},
  };
  for (const auto& [key, value] : entries) {
    if (PyDict_SetItem(counts.get(), key, value) < 0) return {};
  }
  return counts;
}

// 1 when every value of the record's token mapping equals 0, 0 when not.
int all_zero(const ModuleState& state, PyObject* record) {
  // The mapping is read back from the record, so the test sees what the record type stored, not
  // what was passed to it.
  Ref tokens = Ref::steal(PyObject_GetAttr(record, state.names.tokens));
  if (!tokens) return -1;
  Ref values = call_method(tokens.get(), state.names.values);
  if (!values) return -1;
  Ref iterator = Ref::steal(PyObject_GetIter(values.get()));
  if (!iterator) return -1;
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return -1;
  while (Ref value = Ref::steal(PyIter_Next(iterator.get()))) {
    const int is_zero = PyObject_RichCompareBool(value.get(), zero.get(), Py_EQ);
    // The first value that is not zero ends the loop with 0, and a comparison that raises ends it
    // with -1.
    if (is_zero <= 0) return is_zero;
  }
  // PyIter_Next returns null both at the end and on error, so the error state has to tell them
  // apart. An empty mapping counts as all zero.
  return PyErr_Occurred() ? -1 : 1;
}

// `source.get(key)` when it is a truthy dict: 1 with it in `out`, 0 otherwise.
int dict_value(const ModuleState& state, PyObject* source, PyObject* key, Ref& out) {
  Ref value = get_key(state, source, key);
  if (!value) return -1;
  const int truthy = truth(value);
  // Truth is asked before the type is looked at, so a value whose truth test raises is an error
  // even if it is not a dict. `out` is written only when the result is 1.
  if (truthy <= 0 || !PyDict_Check(value.get())) return truthy < 0 ? -1 : 0;
  out = std::move(value);
  return 1;
}

[[gnu::noinline]] bool add_attribution(const ModuleState& state, PyObject* document,
                                       PyObject* record) {
  const Names& n = state.names;
  Ref attribution;
  const int present = dict_value(state, document, n.initial_attribution, attribution);
  if (present <= 0) return present == 0;
  Ref agent_lines = coerce_key(state, n.safe_int, attribution.get(), n.agent_lines);
  if (!agent_lines) return false;
  Ref human_added = coerce_key(state, n.safe_int, attribution.get(), n.human_added);
  if (!human_added) return false;
  Ref percentage = coerce_key(state, n.safe_float, attribution.get(), n.agent_percentage);
  if (!percentage) return false;
  Ref mapping = Ref::steal(PyDict_New());
  if (!mapping || PyDict_SetItem(mapping.get(), n.agent_lines, agent_lines.get()) < 0 ||
      PyDict_SetItem(mapping.get(), n.human_added, human_added.get()) < 0 ||
      PyDict_SetItem(mapping.get(), n.agent_percentage, percentage.get()) < 0) {
    return false;
  }
  return PyObject_SetAttr(record, n.agent_attribution, mapping.get()) == 0;
}

[[gnu::noinline]] bool add_files(const ModuleState& state, PyObject* document, PyObject* record) {
  Ref files = get_key(state, document, state.names.files_touched);
  if (!files) return false;
  if (!PyList_Check(files.get())) return true;
  Ref kept = Ref::steal(PyList_New(0));
  if (!kept) return false;
  // Each entry is held by a reference of its own, so that the walk stays safe
  // should anything run Python code while it is taken.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(files.get()); ++i) {
    Ref entry = Ref::borrow(PyList_GET_ITEM(files.get(), i));
    if (PyUnicode_Check(entry.get()) && PyList_Append(kept.get(), entry.get()) < 0) return false;
  }
  return PyObject_SetAttr(record, state.names.files_touched, kept.get()) == 0;
}

// Whether the transcript can be read and scanned in place: the id is one the
// reader takes (an exact str; for anything else the reader itself is called,
// which refuses it as it refuses any caller), neither step is replaced (on the
// class or the instance), `subprocess.run` and `json.loads` are those bound at
// import, and text capture decodes as UTF-8, as the native path does. -1 on error.
[[gnu::noinline]] int transcript_in_place(const ModuleState& state, PyObject* self,
                                          PyObject* checkpoint_id) {
  if (!PyUnicode_CheckExact(checkpoint_id)) return 0;
  Ref reader = Ref::steal(PyObject_GetAttr(self, state.names.read_transcript_lines));
  if (!reader) return -1;
  if (!PyMethod_Check(reader.get()) ||
      PyMethod_GET_FUNCTION(reader.get()) != state.read_transcript_lines ||
      PyMethod_GET_SELF(reader.get()) != self) {
    return 0;
  }
  Ref parser = Ref::steal(PyObject_GetAttr(self, state.names.parse_transcript));
  if (!parser) return -1;
  if (parser.get() != state.parse_transcript) return 0;
  const int native_runner = runs_natively(state);
  if (native_runner != 1) return native_runner;
  const int native_decoder = decodes_natively(state);
  if (native_decoder != 1) return native_decoder;
  return text_is_utf8(state);
}

// Stores the skills list and the usage summary when they are not empty.
[[gnu::noinline]] bool store_usage(const ModuleState& state, PyObject* record, PyObject* skills,
                                   PyObject* usage) {
  const int has_skills = PyObject_IsTrue(skills);
  if (has_skills < 0) return false;
  if (has_skills == 1 && PyObject_SetAttr(record, state.names.skills_used, skills) < 0)
    return false;
  const int has_usage = PyObject_IsTrue(usage);
  if (has_usage < 0) return false;
  return has_usage == 0 || PyObject_SetAttr(record, state.names.tarnel_tool_usage, usage) == 0;
}

// `skills, usage = parsed`, with CPython's unpacking errors.
[[gnu::noinline]] bool unpack_pair(PyObject* parsed, Ref& skills, Ref& usage) {
  Ref iterator = Ref::steal(PyObject_GetIter(parsed));
  if (!iterator) return false;
  skills = Ref::steal(PyIter_Next(iterator.get()));
  if (skills) usage = Ref::steal(PyIter_Next(iterator.get()));
  if (!usage) {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                   skills ? 1 : 0);
    }
    return false;
  }
  if (Ref extra = Ref::steal(PyIter_Next(iterator.get()))) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return false;
  }
  return !PyErr_Occurred();
}

// The transcript read and scanned in place, its findings stored on the record
// (nothing when neither index could be read).
[[gnu::noinline]] bool scan_into_record(const ModuleState& state, PyObject* checkpoint_id,
                                        PyObject* repo_root, PyObject* record) {
  UsageLists lists;
  if (!lists.init()) return false;
  const int read = scan_transcript_in_place(state, checkpoint_id, repo_root, lists);
  if (read <= 0) return read == 0;
  Ref usage = lists.summary(state);
  return usage && store_usage(state, record, lists.skills(), usage.get());
}

// The transcript through the adapter's own steps, called on the instance as
// Python code would call them.
[[gnu::noinline]] bool read_and_parse_into_record(const ModuleState& state, PyObject* self,
                                                  PyObject* checkpoint_id, PyObject* repo_root,
                                                  PyObject* record) {
  Ref lines = call_step(self, state.names.read_transcript_lines, checkpoint_id, repo_root);
  if (!lines) return false;
  if (lines.get() == Py_None) return true;
  Ref parsed = call_method(self, state.names.parse_transcript, lines.get());
  if (!parsed) return false;
  Ref skills, usage;
  return unpack_pair(parsed.get(), skills, usage) &&
         store_usage(state, record, skills.get(), usage.get());
}

[[gnu::noinline]] bool add_transcript(const ModuleState& state, PyObject* self,
                                      PyObject* checkpoint_id, PyObject* repo_root,
                                      PyObject* record) {
  const int in_place = transcript_in_place(state, self, checkpoint_id);
  if (in_place < 0) return false;
  if (in_place == 1) return scan_into_record(state, checkpoint_id, repo_root, record);
  return read_and_parse_into_record(state, self, checkpoint_id, repo_root, record);
}

// The record of a document's token usage and model, or nothing (0) when all
// its token counts are zero.
[[gnu::noinline]] int make_record(const ModuleState& state, PyObject* token_usage,
                                  PyObject* document, Ref& record) {
  const Names& n = state.names;
  Ref tokens = token_counts(state, token_usage);
  if (!tokens) return -1;
  Ref api_call_count = coerce_key(state, n.safe_int, token_usage, n.api_call_count);
  if (!api_call_count) return -1;
  Ref model = coerce_key(state, n.safe_str, document, n.model);
  if (!model) return -1;
  Ref telemetry_type = lookup_global(state, n.AgentTelemetry);
  if (!telemetry_type) return -1;
  Ref kwnames = Ref::steal(
      PyTuple_Pack(5, n.tokens, n.api_call_count, n.model, n.completeness, n.session_id_match));
  if (!kwnames) return -1;
  PyObject* args[] = {tokens.get(), api_call_count.get(), model.get(), n.complete, n.explicit_};
  record = Ref::steal(PyObject_Vectorcall(telemetry_type.get(), args, 0, kwnames.get()));
  if (!record) return -1;
  const int zero = all_zero(state, record.get());
  if (zero < 0) return -1;
  if (zero == 0) return 1;
  return log(state, n.debug, all_zero_message, nullptr) ? 0 : -1;
}

// Steps 3 to 9 on a usable metadata document: 1 with the record in `record`,
// 0 when the tokens are all zero (no record), -1 on error.
[[gnu::noinline]] int record_of_document(const ModuleState& state, PyObject* doc, Ref& record) {
  const Names& n = state.names;
  if (!check_version(state, doc)) return -1;

  // A falsy token_usage, and one that is not a dict, count as an empty dict.
  Ref token_usage;
  const int has_usage = dict_value(state, doc, n.token_usage, token_usage);
  if (has_usage < 0) return -1;
  if (has_usage == 0) {
    token_usage = Ref::steal(PyDict_New());
    if (!token_usage) return -1;
  }
  Ref subagent_tokens = get_key(state, token_usage.get(), n.subagent_tokens);
  if (!subagent_tokens) return -1;

  const int made = make_record(state, token_usage.get(), doc, record);
  if (made <= 0) return made;

  const int has_subagents = truth(subagent_tokens);
  if (has_subagents < 0) return -1;
  if (has_subagents == 1 && PyDict_Check(subagent_tokens.get())) {
    Ref sub_counts = token_counts(state, subagent_tokens.get());
    if (!sub_counts || PyObject_SetAttr(record.get(), n.subagent_tokens, sub_counts.get()) < 0)
      return -1;
  }
  if (!add_attribution(state, doc, record.get())) return -1;
  return add_files(state, doc, record.get()) ? 1 : -1;
}

// Steps 2 on, for a commit's checkpoint id. Kept out of line, as the stages
// it calls are: the frames that stay on the stack while a step of the adapter
// runs (and may call back into it) hold only what the steps after it need.
[[gnu::noinline]] PyObject* telemetry_of_checkpoint(const ModuleState& state, PyObject* self,
                                                    PyObject* checkpoint_id, PyObject* repo_root) {
  Ref document = call_step(self, state.names.read_checkpoint_metadata, checkpoint_id, repo_root);
  if (!document) return nullptr;
  const int has_document = truth(document);
  if (has_document < 0) return nullptr;
  if (has_document == 0 || !PyDict_Check(document.get())) Py_RETURN_NONE;
  Ref record;
  const int made = record_of_document(state, document.get(), record);
  if (made <= 0) return made < 0 ? nullptr : Py_NewRef(Py_None);
  if (!add_transcript(state, self, checkpoint_id, repo_root, record.get())) return nullptr;
  return record.release();
}

}  // namespace

PyObject* get_telemetry_for_commit(ModuleState& state, PyObject* const* args) {
  Ref checkpoint_id = call_step(args[0], state.names.get_checkpoint_id, args[1], args[2]);
  if (!checkpoint_id) return nullptr;
  const int has_id = truth(checkpoint_id);
  if (has_id <= 0) return has_id < 0 ? nullptr : Py_NewRef(Py_None);
  return telemetry_of_checkpoint(state, args[0], checkpoint_id.get(), args[2]);
}

}  // namespace tarnel::binding
