// The module's state: what its callables share, made once by the module body
// and owned by the module object (CPython's per-module state, m_size bytes).
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

#include "adapter/transcript_usage.h"

#include "ref.h"

namespace tarnel::binding {

// The texts the binding hands to CPython as names: attribute and method
// names, dictionary keys, module globals and git's fixed arguments. Each is
// made and interned once, when the module body runs, so that a lookup on the
// per-line path costs a pointer, not a new string.
#define TARNEL_INTERNED_NAMES(X)                                   \
  /* module globals and their attributes */                        \
  X(CHECKPOINT_BRANCH, "CHECKPOINT_BRANCH")                        \
  X(json, "json")                                                  \
  X(loads, "loads")                                                \
  X(JSONDecodeError, "JSONDecodeError")                            \
  X(subprocess, "subprocess")                                      \
  X(run, "run")                                                    \
  X(TimeoutExpired, "TimeoutExpired")                              \
  X(AgentTelemetry, "AgentTelemetry")                              \
  X(safe_int, "safe_int")                                          \
  X(safe_float, "_safe_float")                                     \
  X(safe_str, "_safe_str")                                         \
  X(logger, "logger")                                              \
  X(warning, "warning")                                            \
  X(debug, "debug")                                                \
  /* the adapter's steps, looked up on the instance */             \
  X(get_checkpoint_id, "_get_checkpoint_id")                       \
  X(read_checkpoint_metadata, "_read_checkpoint_metadata")         \
  X(read_transcript_lines, "_read_transcript_lines")               \
  X(parse_transcript, "_parse_transcript")                         \
  /* methods of Python values */                                   \
  X(get, "get")                                                    \
  X(strip, "strip")                                                \
  X(split, "split")                                                \
  X(startswith, "startswith")                                      \
  X(values, "values")                                              \
  /* the child's search path, and the encoding of captured text */ \
  X(os, "os")                                                      \
  X(defpath, "defpath")                                            \
  X(locale, "locale")                                              \
  X(getencoding, "getencoding")                                    \
  X(utf8_mode, "utf8_mode")                                        \
  X(utf_8, "utf-8")                                                \
  /* subprocess.run's keywords and its result */                   \
  X(cwd, "cwd")                                                    \
  X(capture_output, "capture_output")                              \
  X(timeout, "timeout")                                            \
  X(text, "text")                                                  \
  X(returncode, "returncode")                                      \
  X(stdout_, "stdout")                                             \
  /* git's fixed arguments */                                      \
  X(git, "git")                                                    \
  X(show, "show")                                                  \
  X(rev_parse, "rev-parse")                                        \
  X(verify, "--verify")                                            \
  X(log, "log")                                                    \
  X(one, "-1")                                                     \
  /* metadata document keys */                                     \
  X(session_id, "session_id")                                      \
  X(cli_version, "cli_version")                                    \
  X(model, "model")                                                \
  X(token_usage, "token_usage")                                    \
  X(subagent_tokens, "subagent_tokens")                            \
  X(input_tokens, "input_tokens")                                  \
  X(cache_creation_tokens, "cache_creation_tokens")                \
  X(cache_read_tokens, "cache_read_tokens")                        \
  X(output_tokens, "output_tokens")                                \
  X(api_call_count, "api_call_count")                              \
  X(initial_attribution, "initial_attribution")                    \
  X(agent_lines, "agent_lines")                                    \
  X(human_added, "human_added")                                    \
  X(agent_percentage, "agent_percentage")                          \
  X(files_touched, "files_touched")                                \
  /* the telemetry record's fields and mappings */                 \
  X(tokens, "tokens")                                              \
  X(input, "input")                                                \
  X(output, "output")                                              \
  X(cache_read, "cache_read")                                      \
  X(cache_creation, "cache_creation")                              \
  X(input_uncached, "input_uncached")                              \
  X(completeness, "completeness")                                  \
  X(complete, "complete")                                          \
  X(session_id_match, "session_id_match")                          \
  X(explicit_, "explicit")                                         \
  X(agent_attribution, "agent_attribution")                        \
  X(skills_used, "skills_used")                                    \
  X(tarnel_tool_usage, "tarnel_tool_usage")                        \
  /* transcript records */                                         \
  X(type, "type")                                                  \
  X(mcp_calls, "mcp_calls")                                        \
  X(cli_calls, "cli_calls")                                        \
  X(skills, "skills")                                              \
  /* texts compared with or searched for */                        \
  X(empty, "")                                                     \
  X(space, " ")                                                    \
  X(line_feed, "\n")                                               \
  X(crlf, "\r\n")                                                  \
  X(cr, "\r")                                                      \
  X(version_prefix, "0.")

struct Names {
#define TARNEL_NAME_FIELD(field, text) PyObject* field;
  TARNEL_INTERNED_NAMES(TARNEL_NAME_FIELD)
#undef TARNEL_NAME_FIELD
};

// The usage rules' texts as str objects, made once from the adapter's own
// constants, for the rules asked of records that a replaced decoder returned.
struct RuleTexts {
  PyObject* keys[transcript::keys.size()];         // by transcript::Key
  PyObject* words[transcript::rule_words.size()];  // as in transcript::rule_words
  PyObject* shell_stops;                           // a frozenset

  PyObject* key(transcript::Key key) const { return keys[static_cast<std::size_t>(key)]; }
  // The string of one of the rule words (borrowed), or nullptr for another text.
  PyObject* word(std::string_view text) const {
    for (std::size_t i = 0; i < transcript::rule_words.size(); ++i)
      if (transcript::rule_words[i] == text) return words[i];
    return nullptr;
  }
};

// Lives in the module object's state block, which CPython allocates zeroed
// and releases through the module definition's m_traverse, m_clear and m_free;
// so its fields are plain owned pointers that those three visit, clear and
// release. `ready` is false until the module body has filled it and again once
// it has been cleared: a callable reached then raises instead of using it.
struct ModuleState {
  bool ready;
  PyObject* globals;                // the module's namespace
  PyObject* function_type;          // the type of the module's callables
  PyObject* json_loads;             // json.loads as bound at import
  PyObject* subprocess_run;         // subprocess.run as bound at import
  PyObject* utf8_decoder;           // the codec registry's UTF-8 decoder
  PyObject* trailer_format;         // git log's format for the checkpoint trailer
  PyObject* read_transcript_lines;  // the adapter's own step functions, for
  PyObject* parse_transcript;       // telling when a subclass replaced them
  Names names;
  RuleTexts rules;
};

// The state of the module object `module` (the module's own callables hold
// it), or nullptr with RuntimeError set when it is not (or no longer) usable.
ModuleState* state_of(PyObject* module);

// Fills `state` for the module namespace `globals`: interns the names and
// takes the facilities as the body has just bound them. False with an
// exception set.
bool init_state(ModuleState& state, PyObject* globals);

int traverse_state(ModuleState& state, visitproc visit, void* arg);
void clear_state(ModuleState& state);

// The module global `name` (falling back to the builtins as a name lookup
// does); NameError when it is missing.
Ref lookup_global(const ModuleState& state, PyObject* name);

// `<module>.<attr>` for the module global `module` as it stands now (a test
// suite may have replaced either).
Ref lookup_facility(const ModuleState& state, PyObject* module, PyObject* attr);

}  // namespace tarnel::binding
