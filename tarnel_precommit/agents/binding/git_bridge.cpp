#include "git_bridge.h"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "adapter/git_query.h"
#include "adapter/runner_platform.h"
#include "adapter/text.h"

#include "host_calls.h"
#include "interpreter_lock.h"
#include "module_state.h"
#include "ref.h"

namespace tarnel::binding {

namespace {

// CPython's path conversion (str, bytes or path-like; NUL refused), as
// `subprocess.run` applies it to arguments and the working directory.
bool fs_encode(PyObject* value, std::string& out) {
  PyObject* bytes = nullptr;
  if (PyUnicode_FSConverter(value, &bytes) == 0) return false;
  Ref owned = Ref::steal(bytes);
  out.assign(PyBytes_AS_STRING(bytes), size_t(PyBytes_GET_SIZE(bytes)));
  return true;
}

// The module `name`, taken from sys.modules when it is there (as `locale` is
// once `subprocess` is imported); imported otherwise. The full import
// statement costs several microseconds on every query.
Ref module_named(PyObject* name) {
  Ref module = Ref::steal(PyImport_GetModule(name));
  if (module || PyErr_Occurred()) return module;
  return Ref::steal(PyImport_Import(name));
}

// The child's environment and search path, taken while the interpreter lock
// is held: other threads change the process environment only under it, and
// the query runs with it released. The runner looks git up on the PATH of
// that environment; without one, on os.defpath, as `subprocess.run` does.
bool snapshot_environment(const ModuleState& state, git::Query& query) {
  std::vector<std::string>& environment = query.environment.emplace();
  // The C library's clearenv() leaves no environment at all.
  for (char** entry = git::platform::process_environment(); entry != nullptr && *entry != nullptr;
       ++entry)
    environment.emplace_back(*entry);
  // With log.showSignature set, git log prints the signature check ahead of
  // the formatted output, where it would be read as part of a trailer. Set
  // through the environment, so that the argument vector stays as a replaced
  // subprocess.run sees it.
  git::add_config(environment, "log.showSignature", "false");
  // A repository's i18n.logOutputEncoding would have git log re-encode the
  // trailer (UTF-16 puts NULs in it); the module reads UTF-8.
  git::add_config(environment, "i18n.logOutputEncoding", "UTF-8");
  // In a partial clone, reading an object that is not there would fetch it
  // from the promisor remote, running its commands and writing a pack; git
  // 2.44 and later (and the security releases of older lines from 2.39.4 on)
  // fail the read instead.
  git::set_variable(environment, "GIT_NO_LAZY_FETCH", "1");
  if (std::getenv("PATH") != nullptr) return true;
  Ref os = module_named(state.names.os);
  if (!os) return false;
  Ref defpath = Ref::steal(PyObject_GetAttr(os.get(), state.names.defpath));
  if (!defpath) return false;
  std::string search_path;
  if (!fs_encode(defpath.get(), search_path)) return false;
  query.search_path = std::move(search_path);
  return true;
}

bool build_query(const ModuleState& state, std::span<PyObject* const> argv, PyObject* repo_root,
                 std::chrono::seconds timeout, git::Query& query) {
  query.argv.resize(argv.size());
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (!fs_encode(argv[i], query.argv[i])) return false;
  }
  // Every argument the module gives is a revision or an option: after "--",
  // git refuses one that does not resolve rather than take it for a path.
  query.argv.emplace_back("--");
  if (repo_root != Py_None) {
    std::string cwd;
    if (!fs_encode(repo_root, cwd)) return false;
    query.cwd = std::move(cwd);
  }
  query.timeout = timeout;
  return snapshot_environment(state, query);
}

// Waits for the query with the interpreter lock released. Signal handlers get
// their chance while it waits; when one raises, the child is killed and reaped
// and the exception stays set (returns false). A run that ran out of memory
// raises MemoryError (returns false).
bool run_without_lock(const git::Query& query, git::Outcome& outcome) {
  PyThreadState* state = PyEval_SaveThread();
  auto should_stop = [&state]() {
    retake_lock(state);
    const bool raised = PyErr_CheckSignals() < 0;
    state = PyEval_SaveThread();
    return raised;
  };
  outcome = git::run(query, should_stop);
  retake_lock(state);
  if (outcome.ending == git::Ending::out_of_memory) {
    PyErr_NoMemory();
    return false;
  }
  return outcome.ending != git::Ending::interrupted;
}

// The encoding that `subprocess.run`'s text capture decodes with: UTF-8 in
// CPython's UTF-8 mode, the locale's encoding otherwise.
Ref text_encoding(const ModuleState& state) {
  const Names& n = state.names;
  // Held while its attribute is read: a replaced sys.flags may run Python code
  // that rebinds sys.flags meanwhile.
  Ref flags = Ref::borrow(PySys_GetObject("flags"));
  if (flags) {
    Ref utf8_mode = Ref::steal(PyObject_GetAttr(flags.get(), n.utf8_mode));
    if (!utf8_mode) return {};
    const int on = truth(utf8_mode);
    if (on < 0) return {};
    if (on == 1) return Ref::borrow(n.utf_8);
  }
  Ref locale = module_named(n.locale);
  if (!locale) return {};
  return call_method(locale.get(), n.getencoding);
}

// Whether the codec registry knows `name` as UTF-8 (an alias such as "u8" or
// "cp65001" included): 1, 0, or -1 on error. An unknown name is not UTF-8;
// the decoding itself reports it.
int names_utf8(const ModuleState& state, const char* name) {
  Ref decoder = Ref::steal(PyCodec_Decoder(name));
  if (!decoder) {
    if (!PyErr_ExceptionMatches(PyExc_LookupError)) return -1;
    PyErr_Clear();
    return 0;
  }
  return decoder.get() == state.utf8_decoder ? 1 : 0;
}

// The encoding text capture decodes with, held in `encoding` with its name in
// `name`, and whether it is UTF-8: 1, 0, or -1 on error.
int text_encoding_is_utf8(const ModuleState& state, Ref& encoding, const char*& name) {
  encoding = text_encoding(state);
  if (!encoding) return -1;
  name = PyUnicode_AsUTF8(encoding.get());
  if (name == nullptr) return -1;
  return names_utf8(state, name);
}

// Decodes captured stdout as text capture does: in that encoding, strictly,
// then CR LF and lone CR as LF. 0 for undecodable output.
int decode_text(const ModuleState& state, git::OutputBuffer& out, Ref& text) {
  Ref encoding;
  const char* name = nullptr;
  const int utf8 = text_encoding_is_utf8(state, encoding, name);
  if (utf8 < 0) return -1;
  Ref decoded;
  if (utf8 == 1) {
    // Translating first is safe: CR and LF never occur inside a multi-byte
    // sequence, so the bytes stay exactly as valid or invalid as they were.
    out.truncate(text::translate_line_ends(out.data(), out.size()));
    decoded = Ref::steal(PyUnicode_DecodeUTF8(out.data(), Py_ssize_t(out.size()), "strict"));
  } else {
    decoded = Ref::steal(PyUnicode_Decode(out.data(), Py_ssize_t(out.size()), name, "strict"));
  }
  if (!decoded) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  if (utf8 == 1) {
    text = std::move(decoded);
    return 1;
  }
  const Names& n = state.names;
  Ref once = Ref::steal(PyUnicode_Replace(decoded.get(), n.crlf, n.line_feed, -1));
  if (!once) return -1;
  text = Ref::steal(PyUnicode_Replace(once.get(), n.cr, n.line_feed, -1));
  return text ? 1 : -1;
}

// Calls the caller's `subprocess.run`, which replaced the original, with the
// arguments the original would get:
// run(argv, cwd=repo_root, capture_output=True, timeout=..., [text=True]).
bool run_hosted(const ModuleState& state, PyObject* run, std::span<PyObject* const> argv,
                PyObject* repo_root, OutputMode mode, std::chrono::seconds timeout,
                GitResult& result) {
  const Names& n = state.names;
  Ref args_list = Ref::steal(PyList_New(Py_ssize_t(argv.size())));
  if (!args_list) return false;
  for (std::size_t i = 0; i < argv.size(); ++i)
    PyList_SET_ITEM(args_list.get(), Py_ssize_t(i), Py_NewRef(argv[i]));
  Ref seconds = Ref::steal(PyLong_FromLongLong(timeout.count()));
  if (!seconds) return false;
  const bool text = mode == OutputMode::text;
  Ref kwnames = Ref::steal(text ? PyTuple_Pack(4, n.cwd, n.capture_output, n.timeout, n.text)
                                : PyTuple_Pack(3, n.cwd, n.capture_output, n.timeout));
  if (!kwnames) return false;
  PyObject* call_args[] = {args_list.get(), repo_root, Py_True, seconds.get(), Py_True};
  Ref completed = Ref::steal(PyObject_Vectorcall(run, call_args, 1, kwnames.get()));
  if (!completed) {
    // A start failure, and output the text capture could not decode, are no
    // result, as with the native runner.
    if (PyErr_ExceptionMatches(PyExc_OSError) || PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
      PyErr_Clear();
      return true;
    }
    Ref raised = take_raised();
    Ref timeout_type = lookup_facility(state, n.subprocess, n.TimeoutExpired);
    if (!timeout_type) return false;  // that failure replaces the original error
    if (PyErr_GivenExceptionMatches(raised.get(), timeout_type.get())) return true;
    raise_again(std::move(raised));
    return false;
  }
  result.returncode = Ref::steal(PyObject_GetAttr(completed.get(), n.returncode));
  if (!result.returncode) return false;
  if (text) {
    result.stdout_text = Ref::steal(PyObject_GetAttr(completed.get(), n.stdout_));
    if (!result.stdout_text) return false;
  }
  result.completed = true;
  return true;
}

}  // namespace

int text_is_utf8(const ModuleState& state) {
  Ref encoding;
  const char* name = nullptr;
  return text_encoding_is_utf8(state, encoding, name);
}

int runs_natively(const ModuleState& state) {
  Ref run = lookup_facility(state, state.names.subprocess, state.names.run);
  if (!run) return -1;
  return run.get() == state.subprocess_run ? 1 : 0;
}

bool run_git_raw(const ModuleState& state, std::span<PyObject* const> argv, PyObject* repo_root,
                 std::chrono::seconds timeout, git::Outcome& outcome,
                 git::OutputObserver on_output) {
  git::Query query;
  try {
    if (!build_query(state, argv, repo_root, timeout, query)) return false;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  query.on_output = std::move(on_output);
  return run_without_lock(query, outcome);
}

bool run_git(const ModuleState& state, std::span<PyObject* const> argv, PyObject* repo_root,
             OutputMode mode, std::chrono::seconds timeout, GitResult& result) {
  Ref run = lookup_facility(state, state.names.subprocess, state.names.run);
  if (!run) return false;
  if (run.get() != state.subprocess_run) {
    return run_hosted(state, run.get(), argv, repo_root, mode, timeout, result);
  }
  git::Outcome outcome;
  if (!run_git_raw(state, argv, repo_root, timeout, outcome)) return false;
  if (outcome.ending != git::Ending::completed) return true;
  result.exit_status = outcome.exit_status;
  if (mode == OutputMode::text) {
    const int decoded = decode_text(state, outcome.out, result.stdout_text);
    if (decoded <= 0) return decoded == 0;  // undecodable output: no result
  }
  result.completed = true;
  return true;
}

int exited_zero(const GitResult& result) {
  if (!result.completed) return 0;
  if (!result.returncode) return result.exit_status == 0 ? 1 : 0;
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return -1;
  return PyObject_RichCompareBool(result.returncode.get(), zero.get(), Py_EQ);
}

}  // namespace tarnel::binding
