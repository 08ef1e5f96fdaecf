// The module tarnel_precommit.agents.entire: its definition, the create and
// exec steps, and the body that binds its names in order.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "context.h"
#include "function.h"
#include "git_query.h"
#include "methods.h"
#include "ref.h"

namespace tarnel::binding {

namespace {

constexpr const char* module_name = "tarnel_precommit.agents.entire";

// ---------------------------------------------------------------- docstrings

constexpr const char* class_doc =
    "Reads telemetry from Entire CLI's checkpoint branch.\n"
    "\n"
    "    Entire stores per-commit checkpoint data on ``entire/checkpoints/v1``\n"
    "    as sharded metadata.json files. This adapter reads that data via\n"
    "    ``git show`` \xe2\x80\x94 no Entire CLI binary needed at read time.\n"
    "    ";

constexpr const char* is_available_doc =
    "Check if the Entire checkpoint branch exists in this repo.";

constexpr const char* session_id_doc =
    "Return the coding agent's session id for *commit_hash*, or None.\n"
    "\n"
    "        Reads ``session_id`` from Entire's per-session metadata. Note this\n"
    "        is the *coding agent's* session id (e.g. Claude Code's UUID), NOT\n"
    "        Entire's own ``checkpoint_id``. Entire is acting as a courier \xe2\x80\x94\n"
    "        the value is the same one Claude Code, Codex, Aider, etc. report\n"
    "        for their session.\n"
    "\n"
    "        This is the canonical source for session id when Entire is\n"
    "        installed. It works for every agent Entire supports, in contrast\n"
    "        to the per-adapter ``get_session_id`` fallback which has subtle\n"
    "        per-agent quirks (Codex's date-organized rollouts, Claude Code's\n"
    "        per-project dirs, etc.).\n"
    "\n"
    "        Returns None when only the aggregated root metadata is available\n"
    "        (no per-session record) \xe2\x80\x94 the root never carries ``session_id``.\n"
    "        ";

constexpr const char* telemetry_doc =
    "Extract telemetry from the Entire checkpoint linked to a git commit.";

constexpr const char* checkpoint_id_doc = "Read Entire-Checkpoint trailer from commit message.";

constexpr const char* metadata_doc =
    "Read checkpoint metadata, preferring per-session over root.\n"
    "\n"
    "        Real-world Entire checkpoints store per-session data at\n"
    "        ``<shard>/<rest>/0/metadata.json`` (with ``session_id``,\n"
    "        ``token_usage``, ``model``, etc.). Some older or alternate layouts\n"
    "        used index 1. The aggregated root at ``<shard>/<rest>/metadata.json``\n"
    "        is the last-resort fallback \xe2\x80\x94 it has the basic telemetry fields\n"
    "        but never carries ``session_id``.\n"
    "\n"
    "        We always try the per-session paths first because they yield richer\n"
    "        data (session_id, turn_id) and are correct for every Entire layout\n"
    "        we've seen in the wild.\n"
    "        ";

constexpr const char* transcript_lines_doc =
    "Read JSONL transcript lines from Entire checkpoint.\n"
    "\n"
    "        Mirrors ``_read_checkpoint_metadata``'s path resolution: per-session\n"
    "        transcripts live at ``<shard>/<rest>/0/full.jsonl`` in current Entire\n"
    "        layouts; the index-1 path is a legacy fallback.\n"
    "        ";

constexpr const char* parse_transcript_doc =
    "Parse transcript lines for skill usage and tarnel tool usage.\n"
    "\n"
    "        Returns ``(skills_used, tarnel_tool_usage)`` in a single pass.\n"
    "\n"
    "        SECURITY: Only reads 'type' and 'name' fields, plus 'input.skill'\n"
    "        or 'input.command' for Skill blocks and the subcommand (no flags)\n"
    "        for Bash blocks. Never reads message content, tool arguments beyond\n"
    "        those specific keys, or any other transcript data.\n"
    "        ";

// ------------------------------------------------------------- the callables

constexpr Param self_param = {"self", nullptr, ArgCheck::none};
constexpr Param repo_root_param = {"repo_root", "Path", ArgCheck::none};

constexpr Param is_available_params[] = {repo_root_param};
constexpr Param commit_params[] = {
    self_param, {"commit_hash", "str", ArgCheck::exact_str}, repo_root_param};
constexpr Param checkpoint_params[] = {
    self_param, {"checkpoint_id", "str", ArgCheck::exact_str}, repo_root_param};
constexpr Param lines_params[] = {{"lines", "list[str]", ArgCheck::exact_list}};
constexpr Param val_params[] = {{"val", "object", ArgCheck::none}};

enum class Binding { instance, static_method };

struct Method {
  FunctionDef def;
  Binding binding;
};

// The class's methods, in the order of its namespace.
constexpr Method methods[] = {
    {{"is_available", "EntireAdapter.is_available", is_available_doc, is_available_params, 1,
      "bool", is_available},
     Binding::static_method},
    {{"get_agent_session_id_for_commit", "EntireAdapter.get_agent_session_id_for_commit",
      session_id_doc, commit_params, 3, "Optional[str]", get_agent_session_id_for_commit},
     Binding::instance},
    {{"get_telemetry_for_commit", "EntireAdapter.get_telemetry_for_commit", telemetry_doc,
      commit_params, 3, "Optional[AgentTelemetry]", get_telemetry_for_commit},
     Binding::instance},
    {{"_get_checkpoint_id", "EntireAdapter._get_checkpoint_id", checkpoint_id_doc, commit_params, 3,
      "Optional[str]", get_checkpoint_id},
     Binding::instance},
    {{"_read_checkpoint_metadata", "EntireAdapter._read_checkpoint_metadata", metadata_doc,
      checkpoint_params, 3, "Optional[dict]", read_checkpoint_metadata},
     Binding::instance},
    {{"_read_transcript_lines", "EntireAdapter._read_transcript_lines", transcript_lines_doc,
      checkpoint_params, 3, "Optional[list[str]]", read_transcript_lines},
     Binding::instance},
    {{"_parse_transcript", "EntireAdapter._parse_transcript", parse_transcript_doc, lines_params, 1,
      "tuple[list[str], Optional[dict]]", parse_transcript},
     Binding::static_method},
};

constexpr FunctionDef safe_float_def = {"_safe_float", "_safe_float", nullptr, val_params, 1,
                                        "float",       safe_float};
constexpr FunctionDef safe_str_def = {"_safe_str", "_safe_str",     nullptr, val_params,
                                      1,           "Optional[str]", safe_str};

// ------------------------------------------------------- loading the module

// The module loads into one interpreter per process and is made once there:
// the interpreter that first creates it, and the module object its body ran
// into.
std::atomic<std::int64_t> loaded_interpreter{-1};
PyObject* loaded_module = nullptr;

bool same_interpreter() {
  const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current == -1) return false;
  std::int64_t expected = -1;
  if (loaded_interpreter.compare_exchange_strong(expected, current) || expected == current)
    return true;
  PyErr_SetString(PyExc_ImportError,
                  "Interpreter change detected - this module can only be loaded into one "
                  "interpreter per process.");
  return false;
}

PyObject* create_module(PyObject* module_spec, PyModuleDef*) {
  if (!same_interpreter()) return nullptr;
  if (loaded_module != nullptr) return Py_NewRef(loaded_module);
  Ref name = Ref::steal(PyObject_GetAttrString(module_spec, "name"));
  if (!name) return nullptr;
  return PyModule_NewObject(name.get());
}

bool warn_on_version_mismatch() {
  const int major = int((Py_Version >> 24) & 0xFF);
  const int minor = int((Py_Version >> 16) & 0xFF);
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
  return PyErr_WarnFormat(
             PyExc_RuntimeWarning, 1,
             "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
             PY_MAJOR_VERSION, PY_MINOR_VERSION, module_name, "does not match", major, minor) == 0;
}

// `from <module> import <names...>` at `level`, binding each name in order.
bool import_names(PyObject* globals, const char* module, int level,
                  std::initializer_list<const char*> names) {
  Ref fromlist = Ref::steal(PyList_New(0));
  if (!fromlist) return false;
  for (const char* name : names) {
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(fromlist.get(), text.get()) < 0) return false;
  }
  Ref module_name_text = Ref::steal(PyUnicode_FromString(module));
  if (!module_name_text) return false;
  Ref imported = Ref::steal(PyImport_ImportModuleLevelObject(module_name_text.get(), globals,
                                                             nullptr, fromlist.get(), level));
  if (!imported) return false;
  for (const char* name : names) {
    Ref value = Ref::steal(PyObject_GetAttrString(imported.get(), name));
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
      PyErr_Clear();
      Ref text = Ref::steal(PyUnicode_FromString(name));
      if (text) PyErr_Format(PyExc_ImportError, "cannot import name %S", text.get());
      return false;
    }
    if (PyDict_SetItemString(globals, name, value.get()) < 0) return false;
  }
  return true;
}

bool import_module(PyObject* globals, const char* name) {
  Ref module = Ref::steal(PyImport_ImportModule(name));
  return module && PyDict_SetItemString(globals, name, module.get()) == 0;
}

// The adapter class, made by the standard type with its namespace in order.
PyObject* make_adapter_class(PyObject* function_type, PyObject* context, PyObject* globals,
                             PyObject* module_text) {
  Ref namespace_dict = Ref::steal(PyDict_New());
  if (!namespace_dict) return nullptr;
  Ref qualname = Ref::steal(PyUnicode_FromString("EntireAdapter"));
  Ref doc = Ref::steal(PyUnicode_FromString(class_doc));
  if (!qualname || !doc) return nullptr;
  if (PyDict_SetItemString(namespace_dict.get(), "__module__", module_text) < 0 ||
      PyDict_SetItemString(namespace_dict.get(), "__qualname__", qualname.get()) < 0 ||
      PyDict_SetItemString(namespace_dict.get(), "__doc__", doc.get()) < 0) {
    return nullptr;
  }
  Context* ctx = as_context(context);
  for (const Method& method : methods) {
    Ref function =
        Ref::steal(make_function(function_type, &method.def, context, globals, module_text));
    if (!function) return nullptr;
    if (method.def.impl == read_transcript_lines) ctx->read_transcript_lines = function.new_ref();
    if (method.def.impl == parse_transcript) ctx->parse_transcript = function.new_ref();
    Ref stored = method.binding == Binding::static_method
                     ? Ref::steal(PyStaticMethod_New(function.get()))
                     : std::move(function);
    if (!stored || PyDict_SetItemString(namespace_dict.get(), method.def.name, stored.get()) < 0) {
      return nullptr;
    }
  }
  Ref bases = Ref::steal(PyTuple_New(0));
  if (!bases) return nullptr;
  return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type), qualname.get(),
                                      bases.get(), namespace_dict.get(), nullptr);
}

// The module body: binds the module's names in order, each after the one
// before it succeeded.
bool run_body(PyObject* module) {
  PyObject* globals = PyModule_GetDict(module);  // borrowed
  if (globals == nullptr) return false;
  if (!import_module(globals, "json") || !import_module(globals, "logging") ||
      !import_module(globals, "subprocess")) {
    return false;
  }
  if (!import_names(globals, "pathlib", 0, {"Path"}) ||
      !import_names(globals, "typing", 0, {"Optional"}) ||
      !import_names(globals, "base", 1, {"AgentTelemetry", "safe_int"})) {
    return false;
  }

  Ref module_text = Ref::steal(PyObject_GetAttrString(module, "__name__"));
  if (!module_text) return false;
  Ref logging = Ref::steal(PyObject_GetAttrString(module, "logging"));
  if (!logging) return false;
  Ref logger = Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "O", module_text.get()));
  if (!logger || PyDict_SetItemString(globals, "logger", logger.get()) < 0) return false;
  Ref branch = Ref::steal(PyUnicode_FromString("entire/checkpoints/v1"));
  if (!branch || PyDict_SetItemString(globals, "CHECKPOINT_BRANCH", branch.get()) < 0) return false;

  Ref function_type = Ref::steal(make_function_type());
  Ref context_type = Ref::steal(make_context_type());
  if (!function_type || !context_type) return false;
  Ref context = Ref::steal(make_context(context_type.get(), globals));
  if (!context) return false;
  Context* ctx = as_context(context.get());
  Ref json = Ref::steal(PyObject_GetAttrString(module, "json"));
  Ref subprocess = Ref::steal(PyObject_GetAttrString(module, "subprocess"));
  if (!json || !subprocess) return false;
  ctx->json_loads = PyObject_GetAttrString(json.get(), "loads");
  ctx->subprocess_run = PyObject_GetAttrString(subprocess.get(), "run");
  if (ctx->json_loads == nullptr || ctx->subprocess_run == nullptr) return false;

  Ref adapter = Ref::steal(
      make_adapter_class(function_type.get(), context.get(), globals, module_text.get()));
  if (!adapter || PyDict_SetItemString(globals, "EntireAdapter", adapter.get()) < 0) return false;
  for (const FunctionDef* def : {&safe_float_def, &safe_str_def}) {
    Ref function = Ref::steal(
        make_function(function_type.get(), def, context.get(), globals, module_text.get()));
    if (!function || PyDict_SetItemString(globals, def->name, function.get()) < 0) return false;
  }
  return true;
}

// At the very end of the interpreter's life, the git children that threads
// still wait on (daemon threads the host no longer runs) are killed, and any a
// thread starts afterwards dies as it starts: none outlives the host.
void end_git_children() {
  git::refuse_new_children();
  git::kill_running_children();
}

// Registers end_git_children once per process (exec steps run with the
// interpreter lock held). Best effort: the host keeps a fixed number of such
// hooks, and the module works without one; only a child left by a daemon
// thread could then outlive the process.
void register_exit_hook() {
  static bool registered = false;
  if (registered) return;
  registered = Py_AtExit(end_git_children) == 0;
}

int exec_module(PyObject* module) {
  if (loaded_module != nullptr) {
    if (loaded_module == module) return 0;
    PyErr_SetString(
        PyExc_RuntimeError,
        "Module 'entire' has already been imported. Re-initialisation is not supported.");
    return -1;
  }
  loaded_module = Py_NewRef(module);
  if (!warn_on_version_mismatch() || !run_body(module)) {
    Py_CLEAR(loaded_module);
    return -1;
  }
  register_exit_hook();
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    // Every interpreter may ask; the create step itself refuses all but the first.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "entire",
    "EntireAdapter: reads normalized telemetry from Entire CLI's checkpoint data.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace tarnel::binding

PyMODINIT_FUNC PyInit_entire(void) { return PyModuleDef_Init(&tarnel::binding::module_def); }
