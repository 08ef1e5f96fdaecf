/*
 * Fills, visits and releases the Python objects the module keeps, and resolves names as Python
 * code in the module would. init_state runs first and needs globals that already hold `json` and
 * `subprocess`; it stops at the first failure. traverse_state and clear_state walk one shared
 * field list and tolerate null entries, so they also work on a partly filled state. Lookups read
 * the live globals on each call, so a rebound name takes effect at once.
 */
#include "module_state.h"

#include <cstddef>
#include <string_view>

#include "adapter/checkpoint_layout.h"
#include "adapter/transcript_usage.h"

#include "host_calls.h"

namespace tarnel::binding {

namespace {

// Every owned pointer of the state, in one place for visiting and clearing.
template <class Each>
void each_field(ModuleState& state, Each each) {
  // A new owned pointer must be listed here: left out, it would leak on clearing, and the cycle
  // collector could not see the reference.
  each(state.globals);
  each(state.function_type);
  each(state.json_loads);
  each(state.subprocess_run);
  each(state.utf8_decoder);
  each(state.trailer_format);
  each(state.read_transcript_lines);
  each(state.parse_transcript);
#define TARNEL_NAME_EACH(field, text) each(state.names.field);
  TARNEL_INTERNED_NAMES(TARNEL_NAME_EACH)
#undef TARNEL_NAME_EACH
  for (PyObject*& key : state.rules.keys) each(key);
  for (PyObject*& word : state.rules.words) each(word);
  each(state.rules.shell_stops);
}

bool make_rule_texts(RuleTexts& rules) {
  for (const transcript::Key key : transcript::keys) {
    PyObject*& slot = rules.keys[static_cast<std::size_t>(key)];
    slot = PyUnicode_InternFromString(transcript::key_name(key));
    if (slot == nullptr) return false;
  }
  for (std::size_t i = 0; i < transcript::rule_words.size(); ++i) {
    rules.words[i] = text_of(transcript::rule_words[i]).release();
    if (rules.words[i] == nullptr) return false;
  }
  // Built as a mutable set and then copied into a frozenset, which is what the state keeps;
  // `stops` releases the set on return.
  Ref stops = Ref::steal(PySet_New(nullptr));
  if (!stops) return false;
  for (const std::string_view stop : transcript::shell_stops) {
    Ref text = text_of(stop);
    if (!text || PySet_Add(stops.get(), text.get()) < 0) return false;
  }
  rules.shell_stops = PyFrozenSet_New(stops.get());
  return rules.shell_stops != nullptr;
}

// Stops at the first failure; the names made until then are released with the
// rest of the state.
bool intern_names(Names& names) {
  bool made = true;
// Once `made` is false, `&&` skips the remaining calls, so no further string is made with an
// exception pending.
#define TARNEL_NAME_INTERN(field, text) \
  made = made && (names.field = PyUnicode_InternFromString(text)) != nullptr;
  TARNEL_INTERNED_NAMES(TARNEL_NAME_INTERN)
#undef TARNEL_NAME_INTERN
  return made;
}

// `module.attr` of the module global `module`, into `slot`.
bool take_facility(ModuleState& state, PyObject* module, PyObject* attr, PyObject*& slot) {
  Ref value = lookup_facility(state, module, attr);
  if (!value) return false;
  slot = value.release();
  return true;
}

}  // namespace

bool init_state(ModuleState& state, PyObject* globals) {
  state.globals = Py_NewRef(globals);
  if (!intern_names(state.names)) return false;
  const Names& n = state.names;
  // These are the functions as they stand at load time; a later lookup_facility call may find
  // others. The names must be interned before, as they are the lookup keys.
  if (!take_facility(state, n.json, n.loads, state.json_loads) ||
      !take_facility(state, n.subprocess, n.run, state.subprocess_run)) {
    return false;
  }
  state.utf8_decoder = PyCodec_Decoder("utf-8");
  if (state.utf8_decoder == nullptr) return false;
  state.trailer_format = text_of(checkpoint::trailer_format).release();
  return state.trailer_format != nullptr && make_rule_texts(state.rules);
}

int traverse_state(ModuleState& state, visitproc visit, void* arg) {
  int result = 0;
  each_field(state, [&](PyObject* field) {
    // A nonzero result from `visit` has to be returned as it is, so the remaining fields are
    // passed over.
    if (result == 0 && field != nullptr) result = visit(field, arg);
  });
  return result;
}

void clear_state(ModuleState& state) {
  // Cleared first, because dropping references can run Python code, which then gets state_of's
  // RuntimeError and not a half-emptied state.
  state.ready = false;
  each_field(state, [](PyObject*& field) { Py_CLEAR(field); });
}

Ref lookup_global(const ModuleState& state, PyObject* name) {
  PyObject* value = nullptr;
  if (PyDict_GetItemRef(state.globals, name, &value) != 0) return Ref::steal(value);  // or error
  // Held during the lookup, which may run a key's own `==`.
  Ref builtins = Ref::borrow(PyEval_GetBuiltins());
  if (builtins && PyDict_GetItemRef(builtins.get(), name, &value) != 0) return Ref::steal(value);
  // A failed lookup in the builtins has set its own exception, which must not be replaced by a
  // NameError.
  if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return {};
}

Ref lookup_facility(const ModuleState& state, PyObject* module, PyObject* attr) {
  Ref holder = lookup_global(state, module);
  if (!holder) return {};
  return Ref::steal(PyObject_GetAttr(holder.get(), attr));
}

}  // namespace tarnel::binding
