#include "usage_lists.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

#include "adapter/transcript_scanner.h"
#include "adapter/transcript_usage.h"

#include "host_calls.h"
#include "module_state.h"
#include "ref.h"

namespace tarnel::binding {

namespace {

// The per-line guard on the status of one line's step (-1 with an exception
// set): an AttributeError abandons the line, which then counts as done (0).
int guarded(int status) {
  if (status < 0 && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return 0;
  }
  return status;
}

// The str of a name that lies in `line`: cut out of it when it holds no
// escapes; otherwise decoded straight into a new str of the narrowest width
// that holds it, as `json.loads` builds it.
Ref text_from_line(const transcript::Use& use, PyObject* line, const transcript::Line& units) {
  if (!use.escaped)
    return Ref::steal(PyUnicode_Substring(line, Py_ssize_t(use.begin), Py_ssize_t(use.end)));
  const transcript::Field field = use.field();
  Py_ssize_t length = 0;
  Py_UCS4 widest = 0;
  char32_t c;
  for (transcript::FieldText text(field, units); text.next(c); ++length)
    widest = std::max<Py_UCS4>(widest, c);
  Ref name = Ref::steal(PyUnicode_New(length, widest));
  if (!name) return {};
  const int kind = PyUnicode_KIND(name.get());
  void* data = PyUnicode_DATA(name.get());
  Py_ssize_t i = 0;
  for (transcript::FieldText text(field, units); text.next(c); ++i)
    PyUnicode_WRITE(kind, data, i, c);
  return name;
}

// The str of a name found by the native scanner: UTF-8 with lone surrogates
// (from escapes) in their three-byte form, as `json.loads` keeps them.
Ref text_from_utf8(std::string_view utf8) {
  return Ref::steal(PyUnicode_DecodeUTF8(utf8.data(), Py_ssize_t(utf8.size()), "surrogatepass"));
}

}  // namespace

bool NameList::init() {
  list_ = Ref::steal(PyList_New(0));
  if (!list_) return false;
  exact_ = Ref::steal(PySet_New(nullptr));
  return bool(exact_);
}

bool NameList::add(PyObject* name) {
  const bool exact = PyUnicode_CheckExact(name);
  const int present = only_exact_ && exact ? PySet_Contains(exact_.get(), name)
                                           : PySequence_Contains(list_.get(), name);
  if (present != 0) return present == 1;
  if (PyList_Append(list_.get(), name) < 0) return false;
  if (!exact) only_exact_ = false;
  // Once the list searches itself the set is no longer asked.
  return !only_exact_ || PySet_Add(exact_.get(), name) == 0;
}

bool UsageLists::init() {
  return skills_.init() && mcp_calls_.init() && cli_calls_.init() && tarnel_skills_.init();
}

bool UsageLists::add_named(transcript::Use::Kind kind, PyObject* name, bool tarnel_skill) {
  switch (kind) {
    case transcript::Use::Kind::skill:
      if (!skills_.add(name)) return false;
      return !tarnel_skill || tarnel_skills_.add(name);
    case transcript::Use::Kind::mcp_call:
      return mcp_calls_.add(name);
    case transcript::Use::Kind::cli_call:
      return cli_calls_.add(name);
  }
  return true;
}

bool UsageLists::add(const transcript::Use& use, PyObject* line, const transcript::Line& units) {
  Ref name = use.in_line ? text_from_line(use, line, units) : text_from_utf8(use.utf8);
  return name && add_named(use.kind, name.get(), use.tarnel_skill);
}

bool UsageLists::add(transcript::Use::Kind kind, std::string_view utf8_name, bool tarnel_skill) {
  Ref name = text_from_utf8(utf8_name);
  return name && add_named(kind, name.get(), tarnel_skill);
}

// The rules' questions asked of a decoded record, each answered by Python's
// own operations on its objects (their `get`, `==`, `!=`, `startswith`,
// `split` and `in`), in the order the rules ask them, so that objects of other
// types, or subclasses with methods of their own, are treated as Python code
// would treat them. A failed answer leaves its exception set.
class UsageLists::HostedRecord {
 public:
  using Value = Ref;
  using Text = Ref;
  struct Words {
    Ref iterator;  // over the words after the first
    Ref kept;      // list
  };
  using Answer = transcript::Answer;
  using Key = transcript::Key;

  HostedRecord(const ModuleState& state, UsageLists& lists, PyObject* entry)
      : state_(state), lists_(lists), entry_(entry) {}

  Answer type_differs(std::string_view type) const {
    Ref record_type = get_key(state_, entry_, state_.names.type);
    if (!record_type) return Answer::failed;
    return compare(record_type.get(), type, Py_NE);
  }
  bool get(Key key, Ref& out) const { return get(entry_, key, out); }
  bool get(const Ref& input, Key key, Ref& out) const { return get(input.get(), key, out); }
  static bool is_object(const Ref& value) { return PyDict_Check(value.get()); }
  static bool is_text(const Ref& value) { return PyUnicode_Check(value.get()); }
  static Answer truthy(const Ref& value) { return answer(PyObject_IsTrue(value.get())); }
  Answer equals(const Ref& value, std::string_view word) const {
    return compare(value.get(), word, Py_EQ);
  }
  Answer starts_with(const Ref& value, std::string_view prefix) const {
    Ref text = text_of(prefix);
    if (!text) return Answer::failed;
    Ref starts = call_method(value.get(), state_.names.startswith, text.get());
    if (!starts) return Answer::failed;
    return truthy(starts);
  }
  static bool without_prefix(const Ref& value, std::string_view prefix, Ref& rest) {
    rest = Ref::steal(PySequence_GetSlice(value.get(), Py_ssize_t(prefix.size()), PY_SSIZE_T_MAX));
    return bool(rest);
  }
  Answer contains(const Ref& value, std::string_view word) const {
    Ref text = text_of(word);
    if (!text) return Answer::failed;
    return answer(PySequence_Contains(value.get(), text.get()));
  }

  bool words_after_first(const Ref& command, Words& words) const {
    Ref parts = call_method(command.get(), state_.names.split);
    if (!parts) return false;
    Ref rest = Ref::steal(PySequence_GetSlice(parts.get(), 1, PY_SSIZE_T_MAX));
    if (!rest) return false;
    words.iterator = Ref::steal(PyObject_GetIter(rest.get()));
    if (!words.iterator) return false;
    words.kept = Ref::steal(PyList_New(0));
    return bool(words.kept);
  }
  static Answer next_word(Words& words, Ref& word) {
    word = Ref::steal(PyIter_Next(words.iterator.get()));
    if (word) return Answer::yes;
    return PyErr_Occurred() ? Answer::failed : Answer::no;
  }
  // By a frozenset of the stop words: the word's hash, then its equality.
  Answer is_shell_stop(const Ref& word) const {
    return answer(PySequence_Contains(state_.rules.shell_stops, word.get()));
  }
  static bool keep(Words& words, Ref& word) {
    return PyList_Append(words.kept.get(), word.get()) == 0;
  }
  static std::size_t kept(const Words& words) {
    return std::size_t(PyList_GET_SIZE(words.kept.get()));
  }
  bool join(Words& words, Ref& out) const {
    out = Ref::steal(PyUnicode_Join(state_.names.space, words.kept.get()));
    return bool(out);
  }

  bool record_skill(const Ref& name) { return lists_.skills_.add(name.get()); }
  bool record_tarnel_skill(const Ref& name) { return lists_.tarnel_skills_.add(name.get()); }
  bool record_mcp_call(const Ref& name) { return lists_.mcp_calls_.add(name.get()); }
  bool record_cli_call(Ref& name) { return lists_.cli_calls_.add(name.get()); }

 private:
  static Answer answer(int status) {
    return status < 0 ? Answer::failed : status == 0 ? Answer::no : Answer::yes;
  }
  // The str of a text the rules ask about: one of the rule words
  // (made once), or a new one.
  Ref text_of(std::string_view ascii) const {
    if (PyObject* word = state_.rules.word(ascii)) return Ref::borrow(word);
    return binding::text_of(ascii);
  }
  // `value == text` or `value != text` as Python answers it.
  Answer compare(PyObject* value, std::string_view text, int op) const {
    Ref other = text_of(text);
    if (!other) return Answer::failed;
    Ref result = Ref::steal(PyObject_RichCompare(value, other.get(), op));
    if (!result) return Answer::failed;
    return truthy(result);
  }
  bool get(PyObject* object, Key key, Ref& out) const {
    out = get_key(state_, object, state_.rules.key(key));
    return bool(out);
  }

  const ModuleState& state_;
  UsageLists& lists_;
  PyObject* entry_;
};

// The rules on one decoded record, looked up through its own `get`.
int UsageLists::apply_rules(const ModuleState& state, PyObject* entry) {
  static_assert(transcript::RecordAccess<HostedRecord>);
  HostedRecord record(state, *this, entry);
  return transcript::apply_usage_rules(record) ? 0 : -1;
}

bool UsageLists::add_hosted_line(const ModuleState& state, PyObject* line) {
  Ref entry;
  const int decoded = decode_json(state, line, entry);
  if (decoded <= 0) return guarded(decoded) == 0;  // not decodable: the line is skipped
  return guarded(apply_rules(state, entry.get())) == 0;
}

Ref UsageLists::summary(const ModuleState& state) const {
  if (mcp_calls_.empty() && cli_calls_.empty() && tarnel_skills_.empty())
    return Ref::borrow(Py_None);
  Ref usage = Ref::steal(PyDict_New());
  if (!usage) return {};
  const Names& n = state.names;
  const std::pair<PyObject*, PyObject*> entries[] = {
      {n.mcp_calls, mcp_calls_.list()},
      {n.cli_calls, cli_calls_.list()},
      {n.skills, tarnel_skills_.list()},
  };
  for (const auto& [key, list] : entries) {
    if (PyList_GET_SIZE(list) > 0 && PyDict_SetItem(usage.get(), key, list) < 0) return {};
  }
  return usage;
}

Ref UsageLists::result(const ModuleState& state) const {
  Ref usage = summary(state);
  if (!usage) return {};
  return Ref::steal(PyTuple_Pack(2, skills_.list(), usage.get()));
}

}  // namespace tarnel::binding
