// Commit telemetry: the checkpoint's metadata document normalised into an
// AgentTelemetry record, with the skills and tool usage of its transcript.
#include "git_bridge.h"
#include "host.h"
#include "methods.h"
#include "transcript.h"

namespace tarnel::binding {

namespace {

constexpr const char* version_warning =
    "Entire checkpoint cli_version %r may be incompatible \xe2\x80\x94 tarnel was tested with 0.x";
constexpr const char* all_zero_message =
    "Entire checkpoint has all-zero tokens \xe2\x80\x94 skipping";

// `fn(value)` for the module global `fn` (a coercer).
PyObject* coerce(Context* ctx, const char* fn, PyObject* value) {
  Ref callable = Ref::steal(lookup_global(ctx, fn));
  if (!callable) return nullptr;
  return PyObject_CallOneArg(callable.get(), value);
}

// `fn(source.get(key))`.
PyObject* coerce_key(Context* ctx, const char* fn, PyObject* source, const char* key) {
  Ref value = Ref::steal(get_key(source, key));
  if (!value) return nullptr;
  return coerce(ctx, fn, value.get());
}

// `logger.<level>(*args)` through the module's logger.
bool log(Context* ctx, const char* level, PyObject* args) {
  Ref logger = Ref::steal(lookup_global(ctx, "logger"));
  if (!logger) return false;
  Ref method = Ref::steal(PyObject_GetAttrString(logger.get(), level));
  if (!method) return false;
  Ref result = Ref::steal(PyObject_Call(method.get(), args, nullptr));
  return bool(result);
}

// The version check: a truthy cli_version that is not text starting with "0."
// draws the warning; nothing else depends on it.
bool check_version(Context* ctx, PyObject* document) {
  Ref key = Ref::steal(PyUnicode_FromString("cli_version"));
  Ref empty = Ref::steal(PyUnicode_FromString(""));
  if (!key || !empty) return false;
  Ref get = Ref::steal(PyObject_GetAttrString(document, "get"));
  if (!get) return false;
  Ref version =
      Ref::steal(PyObject_CallFunctionObjArgs(get.get(), key.get(), empty.get(), nullptr));
  if (!version) return false;
  const int present = PyObject_IsTrue(version.get());
  if (present <= 0) return present == 0;
  if (PyUnicode_Check(version.get())) {
    Ref prefix = Ref::steal(PyUnicode_FromString("0."));
    if (!prefix) return false;
    Ref starts = Ref::steal(call_method1(version.get(), "startswith", prefix.get()));
    if (!starts) return false;
    const int compatible = PyObject_IsTrue(starts.get());
    if (compatible != 0) return compatible == 1;
  }
  Ref args = Ref::steal(Py_BuildValue("(sO)", version_warning, version.get()));
  return args && log(ctx, "warning", args.get());
}

// The token counts mapping of `source` (token_usage or its subagent_tokens):
// the coercer runs on input, cache creation, cache read, then output.
PyObject* token_counts(Context* ctx, PyObject* source) {
  Ref uncached = Ref::steal(coerce_key(ctx, "safe_int", source, "input_tokens"));
  if (!uncached) return nullptr;
  Ref cache_creation = Ref::steal(coerce_key(ctx, "safe_int", source, "cache_creation_tokens"));
  if (!cache_creation) return nullptr;
  Ref cache_read = Ref::steal(coerce_key(ctx, "safe_int", source, "cache_read_tokens"));
  if (!cache_read) return nullptr;
  Ref partial = Ref::steal(PyNumber_Add(uncached.get(), cache_creation.get()));
  if (!partial) return nullptr;
  Ref input = Ref::steal(PyNumber_Add(partial.get(), cache_read.get()));
  if (!input) return nullptr;
  Ref output = Ref::steal(coerce_key(ctx, "safe_int", source, "output_tokens"));
  if (!output) return nullptr;
  return Py_BuildValue("{s:O,s:O,s:O,s:O,s:O}", "input", input.get(), "output", output.get(),
                       "cache_read", cache_read.get(), "cache_creation", cache_creation.get(),
                       "input_uncached", uncached.get());
}

// 1 when every value of the record's token mapping equals 0, 0 when not.
int all_zero(PyObject* record) {
  Ref tokens = Ref::steal(PyObject_GetAttrString(record, "tokens"));
  if (!tokens) return -1;
  Ref values = Ref::steal(PyObject_CallMethod(tokens.get(), "values", nullptr));
  if (!values) return -1;
  Ref iterator = Ref::steal(PyObject_GetIter(values.get()));
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!iterator || !zero) return -1;
  while (Ref value = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref equal = Ref::steal(PyObject_RichCompare(value.get(), zero.get(), Py_EQ));
    if (!equal) return -1;
    const int is_zero = PyObject_IsTrue(equal.get());
    if (is_zero <= 0) return is_zero;
  }
  return PyErr_Occurred() ? -1 : 1;
}

// A truthy dict value of `source[key]`, or an empty handle (exception set on error).
Ref dict_value(PyObject* source, const char* key, bool& ok) {
  ok = false;
  Ref value = Ref::steal(get_key(source, key));
  if (!value) return {};
  const int truthy = PyObject_IsTrue(value.get());
  if (truthy < 0) return {};
  ok = true;
  if (truthy == 0 || !PyDict_Check(value.get())) return {};
  return value;
}

bool set_attribute(PyObject* record, const char* name, PyObject* value) {
  return PyObject_SetAttrString(record, name, value) == 0;
}

bool add_attribution(Context* ctx, PyObject* document, PyObject* record) {
  bool ok = false;
  Ref attribution = dict_value(document, "initial_attribution", ok);
  if (!ok) return false;
  if (!attribution) return true;
  Ref agent_lines = Ref::steal(coerce_key(ctx, "safe_int", attribution.get(), "agent_lines"));
  if (!agent_lines) return false;
  Ref human_added = Ref::steal(coerce_key(ctx, "safe_int", attribution.get(), "human_added"));
  if (!human_added) return false;
  Ref percentage =
      Ref::steal(coerce_key(ctx, "_safe_float", attribution.get(), "agent_percentage"));
  if (!percentage) return false;
  Ref mapping =
      Ref::steal(Py_BuildValue("{s:O,s:O,s:O}", "agent_lines", agent_lines.get(), "human_added",
                               human_added.get(), "agent_percentage", percentage.get()));
  return mapping && set_attribute(record, "agent_attribution", mapping.get());
}

bool add_files(PyObject* document, PyObject* record) {
  Ref files = Ref::steal(get_key(document, "files_touched"));
  if (!files) return false;
  if (!PyList_Check(files.get())) return true;
  Ref kept = Ref::steal(PyList_New(0));
  if (!kept) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(files.get()); ++i) {
    PyObject* entry = PyList_GET_ITEM(files.get(), i);
    if (PyUnicode_Check(entry) && PyList_Append(kept.get(), entry) < 0) return false;
  }
  return set_attribute(record, "files_touched", kept.get());
}

// Whether the transcript can be read and scanned in place: neither step is
// replaced (on the class or the instance) and the host facilities the slow path
// would use are the native ones. -1 on error.
int transcript_in_place(Context* ctx, PyObject* self) {
  Ref reader = Ref::steal(PyObject_GetAttrString(self, "_read_transcript_lines"));
  if (!reader) return -1;
  if (!PyMethod_Check(reader.get()) ||
      PyMethod_GET_FUNCTION(reader.get()) != ctx->read_transcript_lines ||
      PyMethod_GET_SELF(reader.get()) != self) {
    return 0;
  }
  Ref parser = Ref::steal(PyObject_GetAttrString(self, "_parse_transcript"));
  if (!parser) return -1;
  if (parser.get() != ctx->parse_transcript) return 0;
  const int native_runner = runs_natively(ctx);
  if (native_runner != 1) return native_runner;
  const int native_decoder = decodes_natively(ctx);
  if (native_decoder != 1) return native_decoder;
  return text_is_utf8();
}

// Stores the skills list and the usage summary when they are not empty.
bool store_usage(PyObject* record, PyObject* skills, PyObject* usage) {
  const int has_skills = PyObject_IsTrue(skills);
  if (has_skills < 0) return false;
  if (has_skills == 1 && !set_attribute(record, "skills_used", skills)) return false;
  const int has_usage = PyObject_IsTrue(usage);
  if (has_usage < 0) return false;
  return has_usage == 0 || set_attribute(record, "tarnel_tool_usage", usage);
}

bool add_transcript(Context* ctx, PyObject* self, PyObject* checkpoint_id, PyObject* repo_root,
                    PyObject* record) {
  const int in_place = transcript_in_place(ctx, self);
  if (in_place < 0) return false;
  if (in_place == 1) {
    UsageLists lists;
    if (!lists.init()) return false;
    const int read = scan_transcript_in_place(ctx, checkpoint_id, repo_root, lists);
    if (read <= 0) return read == 0;
    Ref usage = Ref::steal(lists.summary());
    return usage && store_usage(record, lists.skills(), usage.get());
  }
  Ref lines = Ref::steal(call_step(self, "_read_transcript_lines", checkpoint_id, repo_root));
  if (!lines) return false;
  if (lines.get() == Py_None) return true;
  Ref name = Ref::steal(PyUnicode_InternFromString("_parse_transcript"));
  if (!name) return false;
  Ref parsed = Ref::steal(PyObject_CallMethodOneArg(self, name.get(), lines.get()));
  if (!parsed) return false;
  Ref iterator = Ref::steal(PyObject_GetIter(parsed.get()));
  if (!iterator) return false;
  Ref skills = Ref::steal(PyIter_Next(iterator.get()));
  Ref usage = skills ? Ref::steal(PyIter_Next(iterator.get())) : Ref();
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
  if (PyErr_Occurred()) return false;
  return store_usage(record, skills.get(), usage.get());
}

}  // namespace

PyObject* get_telemetry_for_commit(PyObject* context, PyObject* const* args) {
  Context* ctx = as_context(context);
  PyObject* self = args[0];
  PyObject* repo_root = args[2];

  Ref checkpoint_id = Ref::steal(call_step(self, "_get_checkpoint_id", args[1], repo_root));
  if (!checkpoint_id) return nullptr;
  const int has_id = PyObject_IsTrue(checkpoint_id.get());
  if (has_id <= 0) return has_id < 0 ? nullptr : Py_NewRef(Py_None);

  Ref document =
      Ref::steal(call_step(self, "_read_checkpoint_metadata", checkpoint_id.get(), repo_root));
  if (!document) return nullptr;
  const int has_document = PyObject_IsTrue(document.get());
  if (has_document < 0) return nullptr;
  if (has_document == 0 || !PyDict_Check(document.get())) Py_RETURN_NONE;
  PyObject* doc = document.get();

  if (!check_version(ctx, doc)) return nullptr;

  // A falsy token_usage, and one that is not a dict, count as an empty dict.
  bool ok = false;
  Ref token_usage = dict_value(doc, "token_usage", ok);
  if (!ok) return nullptr;
  if (!token_usage) {
    token_usage = Ref::steal(PyDict_New());
    if (!token_usage) return nullptr;
  }
  Ref subagent_tokens = Ref::steal(get_key(token_usage.get(), "subagent_tokens"));
  if (!subagent_tokens) return nullptr;

  Ref tokens = Ref::steal(token_counts(ctx, token_usage.get()));
  if (!tokens) return nullptr;
  Ref api_call_count = Ref::steal(coerce_key(ctx, "safe_int", token_usage.get(), "api_call_count"));
  if (!api_call_count) return nullptr;
  Ref model = Ref::steal(coerce_key(ctx, "_safe_str", doc, "model"));
  if (!model) return nullptr;

  Ref telemetry_type = Ref::steal(lookup_global(ctx, "AgentTelemetry"));
  if (!telemetry_type) return nullptr;
  Ref no_args = Ref::steal(PyTuple_New(0));
  Ref keywords = Ref::steal(Py_BuildValue(
      "{s:O,s:O,s:O,s:s,s:s}", "tokens", tokens.get(), "api_call_count", api_call_count.get(),
      "model", model.get(), "completeness", "complete", "session_id_match", "explicit"));
  if (!no_args || !keywords) return nullptr;
  Ref record = Ref::steal(PyObject_Call(telemetry_type.get(), no_args.get(), keywords.get()));
  if (!record) return nullptr;

  const int zero = all_zero(record.get());
  if (zero < 0) return nullptr;
  if (zero == 1) {
    Ref log_args = Ref::steal(Py_BuildValue("(s)", all_zero_message));
    if (!log_args || !log(ctx, "debug", log_args.get())) return nullptr;
    Py_RETURN_NONE;
  }

  const int has_subagents = PyObject_IsTrue(subagent_tokens.get());
  if (has_subagents < 0) return nullptr;
  if (has_subagents == 1 && PyDict_Check(subagent_tokens.get())) {
    Ref sub_counts = Ref::steal(token_counts(ctx, subagent_tokens.get()));
    if (!sub_counts || !set_attribute(record.get(), "subagent_tokens", sub_counts.get()))
      return nullptr;
  }
  if (!add_attribution(ctx, doc, record.get())) return nullptr;
  if (!add_files(doc, record.get())) return nullptr;
  if (!add_transcript(ctx, self, checkpoint_id.get(), repo_root, record.get())) return nullptr;
  return record.release();
}

}  // namespace tarnel::binding
