// The module body: the names it binds in order, the adapter class with its
// methods, their signatures and docstrings.
#include "module_body.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "adapter/checkpoint_layout.h"

#include "callables.h"
#include "function.h"
#include "host_calls.h"
#include "module_state.h"
#include "ref.h"

namespace tarnel::binding {

namespace {

// Used only in the text of the version warning. The class and the functions take their module name
// from the module object's `__name__` instead.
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
// `Path` is only the annotation here: with ArgCheck::none the parameter asks for no type check,
// unlike `commit_hash` and `checkpoint_id`, which ask for an exact str.
constexpr Param repo_root_param = {"repo_root", "Path", ArgCheck::none};

// No `self_param`: this list belongs to a static method, so args[0] of the implementation is
// `repo_root`. The same holds for `lines_params`, where args[0] is the list.
constexpr Param is_available_params[] = {repo_root_param};
constexpr Param commit_params[] = {
    self_param, {"commit_hash", "str", ArgCheck::exact_str}, repo_root_param};
constexpr Param checkpoint_params[] = {
    self_param, {"checkpoint_id", "str", ArgCheck::exact_str}, repo_root_param};
constexpr Param lines_params[] = {{"lines", "list[str]", ArgCheck::exact_list}};
constexpr Param val_params[] = {{"val", "object", ArgCheck::none}};

// How make_adapter_class stores a method: an instance method goes into the namespace as the
// function itself, a static one wrapped in a staticmethod object. The parameter list has to agree
// with the choice: it starts with `self_param` for an instance method and leaves it out for a
// static one.
enum class Binding { instance, static_method };

// One entry of the class namespace. make_adapter_class goes through the table from top to bottom,
// and since a dict keeps insertion order, the order of entries is also the order in the class's
// `__dict__`.
struct Method {
  FunctionDef def;
  Binding binding;
};

// The class's methods, in the order of its namespace.
constexpr Method methods[] = {
    {{"is_available", "EntireAdapter.is_available", is_available_doc, is_available_params, "bool",
      is_available, " in is_available"},
     Binding::static_method},
    {{"get_agent_session_id_for_commit", "EntireAdapter.get_agent_session_id_for_commit",
      session_id_doc, commit_params, "Optional[str]", get_agent_session_id_for_commit,
      " in get_agent_session_id_for_commit"},
     Binding::instance},
    {{"get_telemetry_for_commit", "EntireAdapter.get_telemetry_for_commit", telemetry_doc,
      commit_params, "Optional[AgentTelemetry]", get_telemetry_for_commit,
      " in get_telemetry_for_commit"},
     Binding::instance},
    {{"_get_checkpoint_id", "EntireAdapter._get_checkpoint_id", checkpoint_id_doc, commit_params,
      "Optional[str]", get_checkpoint_id, " in _get_checkpoint_id"},
     Binding::instance},
    {{"_read_checkpoint_metadata", "EntireAdapter._read_checkpoint_metadata", metadata_doc,
      checkpoint_params, "Optional[dict]", read_checkpoint_metadata,
      " in _read_checkpoint_metadata"},
     Binding::instance},
    {{"_read_transcript_lines", "EntireAdapter._read_transcript_lines", transcript_lines_doc,
      checkpoint_params, "Optional[list[str]]", read_transcript_lines,
      " in _read_transcript_lines"},
     Binding::instance},
    {{"_parse_transcript", "EntireAdapter._parse_transcript", parse_transcript_doc, lines_params,
      "tuple[list[str], Optional[dict]]", parse_transcript, " in _parse_transcript"},
     Binding::static_method},
};

// A module-level function: its qualified name is the bare name, which names_agree accepts through
// its first alternative, and it has no docstring. run_body binds it, not make_adapter_class.
constexpr FunctionDef safe_float_def = {"_safe_float", "_safe_float", nullptr,          val_params,
                                        "float",       safe_float,    " in _safe_float"};
constexpr FunctionDef safe_str_def = {"_safe_str",     "_safe_str", nullptr,        val_params,
                                      "Optional[str]", safe_str,    " in _safe_str"};

// A call's arguments are gathered in max_params slots (function.cpp), and each
// name is spelled three times in a definition: as itself, at the end of the
// qualified name after the class's dot (or alone), and after " in " in the
// RecursionError text.
constexpr bool fits(const FunctionDef& def) { return def.params.size() <= max_params; }
// True when `text` ends with `prefix` followed directly by `name`. For
// "EntireAdapter.is_available", "." and "is_available", the last 12 characters match, and what is
// left, "EntireAdapter.", ends with the dot. The first test must stay first: it ensures that
// `text` is at least as long as `name`, so the subtraction of sizes cannot wrap around.
constexpr bool ends_with(std::string_view text, std::string_view prefix, std::string_view name) {
  return text.ends_with(name) && text.substr(0, text.size() - name.size()).ends_with(prefix);
}
// The size test makes `where` exactly " in " plus the name, with nothing in front: for `_safe_str`
// that is 4 + 9 = 13 characters. The qualified name has no such test, since any class name may
// stand before its dot.
constexpr bool names_agree(const FunctionDef& def) {
  const std::string_view name = def.name, qualname = def.qualname, where = def.recursion_where;
  constexpr std::string_view in = " in ";
  return (qualname == name || ends_with(qualname, ".", name)) &&
         where.size() == in.size() + name.size() && ends_with(where, in, name);
}
constexpr bool well_formed(const FunctionDef& def) { return fits(def) && names_agree(def); }
// The loop picks up new entries of `methods` by itself, but the module-level definitions are named
// one by one. A new one has to be added here as well as to the list in run_body, or it goes
// unchecked.
constexpr bool all_well_formed() {
  for (const Method& method : methods) {
    if (!well_formed(method.def)) return false;
  }
  return well_formed(safe_float_def) && well_formed(safe_str_def);
}
// Evaluated while compiling, so a definition with too many parameters or a misspelled name stops
// the build and costs nothing at run time.
static_assert(all_well_formed());

// ------------------------------------------------------------- the body

bool warn_on_version_mismatch() {
  // Py_Version is the version of the running interpreter, packed one byte per part from the top,
  // while the PY_ macros are fixed by the headers used for the build. For 0x030D02F0 the shifts
  // give 3 and 0x0D, so 3.13. The lower bytes are ignored: a different micro release does not
  // warn.
  const int major = int((Py_Version >> 24) & 0xFF);
  const int minor = int((Py_Version >> 16) & 0xFF);
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
  // A mismatch alone does not stop the load. The result is nonzero only when the warning ends as
  // an exception, for example under a filter that turns warnings into errors, and then the body
  // fails with that exception set.
  return PyErr_WarnFormat(
             PyExc_RuntimeWarning, 1,
             "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
             PY_MAJOR_VERSION, PY_MINOR_VERSION, module_name, "does not match", major, minor) == 0;
}

// The dict takes its own reference to `value`, so the caller still owns, and must still release,
// the one it passed in.
bool bind(PyObject* globals, const char* name, PyObject* value) {
  return PyDict_SetItemString(globals, name, value) == 0;
}

// `from <module> import <names...>` at `level`, binding each name in order.
bool import_names(PyObject* globals, const char* module, int level,
                  std::initializer_list<const char*> names) {
  // The names are passed to the import too, as the `import` statement does: a non-empty list makes
  // it return the named module itself, not its top-level package, and lets a package load a
  // submodule asked for by name.
  Ref fromlist = Ref::steal(PyList_New(0));
  if (!fromlist) return false;
  for (const char* name : names) {
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(fromlist.get(), text.get()) < 0) return false;
  }
  Ref module_name_text = Ref::steal(PyUnicode_FromString(module));
  if (!module_name_text) return false;
  // `level` counts the leading dots. Level 0 is an absolute import; level 1 resolves `module`
  // against the package recorded in `globals`, so "base" becomes the sibling
  // `tarnel_precommit.agents.base`.
  Ref imported = Ref::steal(PyImport_ImportModuleLevelObject(module_name_text.get(), globals,
                                                             nullptr, fromlist.get(), level));
  if (!imported) return false;
  for (const char* name : names) {
    Ref value = Ref::steal(PyObject_GetAttrString(imported.get(), name));
    if (!value) {
      // Only a missing attribute is turned into the ImportError that a `from` import gives. Any
      // other exception, such as one raised by a module's own `__getattr__`, goes to the caller as
      // it is.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
      PyErr_Clear();
      Ref text = Ref::steal(PyUnicode_FromString(name));
      // When even this text cannot be made, the exception from that failure is already set and
      // stands in for the ImportError, so false is still returned with an exception.
      if (text) PyErr_Format(PyExc_ImportError, "cannot import name %S", text.get());
      return false;
    }
    if (!bind(globals, name, value.get())) return false;
  }
  return true;
}

// Binds the module that was asked for under the full `name`. That equals `import name` only for a
// name without dots, as with the three that bind_imports passes.
bool import_module(PyObject* globals, const char* name) {
  Ref module = Ref::steal(PyImport_ImportModule(name));
  return module && bind(globals, name, module.get());
}

// The adapter class, made by the standard type with its namespace in order.
Ref make_adapter_class(PyObject* module, ModuleState& state, PyObject* module_text) {
  // Does by hand what a `class` statement does: fills a namespace dict, then calls the metaclass
  // with name, bases and namespace. On any failure the handles release what was made and an empty
  // Ref is returned.
  Ref namespace_dict = Ref::steal(PyDict_New());
  if (!namespace_dict) return {};
  Ref qualname = Ref::steal(PyUnicode_FromString("EntireAdapter"));
  if (!qualname) return {};
  Ref doc = Ref::steal(PyUnicode_FromString(class_doc));
  if (!doc) return {};
  PyObject* ns = namespace_dict.get();
  // `__module__` has to be set here: without it `type` takes the name from the Python frame that
  // is running, which during an import is not this module's.
  if (!bind(ns, "__module__", module_text) || !bind(ns, "__qualname__", qualname.get()) ||
      !bind(ns, "__doc__", doc.get())) {
    return {};
  }
  for (const Method& method : methods) {
    Ref function = make_function(module, &method.def, module_text);
    if (!function) return {};
    // The state keeps the plain function, also for the static method, where the class gets a
    // wrapper. The reference must be taken before the step below, which may move `function` away
    // and leave it empty. The match is by implementation, so renaming a method in the table does
    // not disturb it.
    if (method.def.impl == read_transcript_lines) state.read_transcript_lines = function.new_ref();
    if (method.def.impl == parse_transcript) state.parse_transcript = function.new_ref();
    Ref stored = method.binding == Binding::static_method
                     ? Ref::steal(PyStaticMethod_New(function.get()))
                     : std::move(function);
    if (!stored || !bind(ns, method.def.name, stored.get())) return {};
  }
  Ref bases = Ref::steal(PyTuple_New(0));
  if (!bases) return {};
  // The same as `type("EntireAdapter", (), ns)`; with no bases given, the class derives from
  // `object`. The array has no spare slot in front of the arguments, so the count is passed
  // without PY_VECTORCALL_ARGUMENTS_OFFSET.
  PyObject* type_args[] = {qualname.get(), bases.get(), ns};
  return Ref::steal(
      PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), type_args, 3, nullptr));
}

// The telemetry record and the coercer from the host's sibling module. Without the host
// package the import fails with an ImportError that names that module and says what provides
// it, with the import system's ModuleNotFoundError as its cause.
bool import_host_names(PyObject* globals) {
  if (import_names(globals, "base", 1, {"AgentTelemetry", "safe_int"})) return true;
  // A `base` that loads but lacks one of the names raises a plain ImportError in import_names.
  // That is not a ModuleNotFoundError, so it passes through unchanged with its more exact message.
  if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return false;
  // Taken out before the new texts are made, so that no Python object is created with an exception
  // pending and the original is kept for the cause.
  Ref cause = take_raised();
  Ref text = Ref::steal(PyUnicode_FromString(
      "tarnel_precommit.agents.entire needs tarnel_precommit.agents.base (AgentTelemetry, "
      "safe_int), which its host package provides: install the tarnel pre-commit tool, or the "
      "stand-in for it, beside this module"));
  Ref name = Ref::steal(PyUnicode_FromString("tarnel_precommit.agents.base"));
  if (!text || !name) return false;
  PyErr_SetImportError(text.get(), name.get(), nullptr);
  Ref raised = take_raised();
  // PyException_SetCause takes over the reference, hence release(). The new error has to be out of
  // the thread state while the cause is attached, and is raised again afterwards.
  PyException_SetCause(raised.get(), cause.release());
  raise_again(std::move(raised));
  return false;
}

// The names up to the branch, each after the one before it succeeded.
bool bind_imports(PyObject* module, PyObject* globals) {
  // The order matters: `logging` must be bound before the logger is made from it, and `json` and
  // `subprocess` before init_state looks them up.
  if (!import_module(globals, "json") || !import_module(globals, "logging") ||
      !import_module(globals, "subprocess")) {
    return false;
  }
  if (!import_names(globals, "pathlib", 0, {"Path"}) ||
      !import_names(globals, "typing", 0, {"Optional"}) || !import_host_names(globals)) {
    return false;
  }
  Ref module_text = Ref::steal(PyObject_GetAttrString(module, "__name__"));
  if (!module_text) return false;
  // From here to the binding of `logger`, this is `logger = logging.getLogger(__name__)`, one
  // lookup at a time.
  Ref logging = Ref::steal(PyObject_GetAttrString(module, "logging"));
  if (!logging) return false;
  Ref get_logger = Ref::steal(PyObject_GetAttrString(logging.get(), "getLogger"));
  if (!get_logger) return false;
  Ref logger = Ref::steal(PyObject_CallOneArg(get_logger.get(), module_text.get()));
  if (!logger || !bind(globals, "logger", logger.get())) return false;
  // An ordinary module global that Python code can rebind; the object names of checkpoints are
  // built from its current value, not from the constant.
  Ref branch = text_of(checkpoint::branch_name);
  return branch && bind(globals, "CHECKPOINT_BRANCH", branch.get());
}

}  // namespace

// On false the state may be partly filled and some names already bound; exec_module then clears
// the state, so nothing is undone here. The imports come first because init_state resolves
// `json.loads` and `subprocess.run` through the globals they fill.
bool run_body(PyObject* module, ModuleState& state) {
  if (!warn_on_version_mismatch()) return false;
  PyObject* globals = PyModule_GetDict(module);  // borrowed
  if (globals == nullptr || !bind_imports(module, globals)) return false;

  if (!init_state(state, globals)) return false;
  // Until this is set, state_of raises RuntimeError instead of giving the state out. It follows
  // init_state, so whoever gets the state finds the names, facilities and rule texts filled in.
  state.ready = true;
  Ref function_type = make_function_type(module);
  if (!function_type) return false;
  // The state owns this reference from now on, and clear_state drops it. It is stored before the
  // first make_function call below.
  state.function_type = function_type.release();

  Ref module_text = Ref::steal(PyObject_GetAttrString(module, "__name__"));
  if (!module_text) return false;
  Ref adapter = make_adapter_class(module, state, module_text.get());
  if (!adapter || !bind(globals, "EntireAdapter", adapter.get())) return false;
  // Bound last, after the class, so the module's namespace lists them in that order. Each is a
  // plain function taking the one parameter `val`.
  for (const FunctionDef* def : {&safe_float_def, &safe_str_def}) {
    Ref function = make_function(module, def, module_text.get());
    if (!function || !bind(globals, def->name, function.get())) return false;
  }
  return true;
}

}  // namespace tarnel::binding
