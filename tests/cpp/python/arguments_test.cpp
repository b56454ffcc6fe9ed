/*
 * Evaluates Python call expressions, passes the resulting arguments through the parser and the
 * converters, and compares the outcome, flattened to one string, with the expected text. Each
 * table row holds call syntax that the interpreter turns into a tuple and a dict, the form in
 * which an extension function receives its arguments. An exception raised on the way is fetched,
 * cleared and returned as text, so accepted and refused calls go through the same comparison. A
 * separate test follows the reference count of one list through the owning pointer. The C API
 * calls need an initialized interpreter.
 */
#include "python/arguments.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "python/objects.hpp"
#include "support/python_interpreter.hpp"

namespace {

namespace py = quarn_radizarari_py;
using py::PyRef;

std::string text_of(PyObject* object) {
  const PyRef text = PyRef::steal(PyObject_Str(object));
  if (!text) return "<str failed>";
  // The UTF-8 buffer belongs to the str object, so it is copied into the returned string before
  // text drops its reference.
  return PyUnicode_AsUTF8(text.get());
}

// The raised exception as "TypeName: message", clearing it.
std::string take_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetching clears the pending exception and hands over three references, which may be null; the
  // steals below give them back.
  PyErr_Fetch(&type, &value, &traceback);
  // The fetched value may still be a bare message or null. Normalizing makes it an instance of the
  // type, and it can replace the pointers, so ownership is taken only afterwards.
  PyErr_NormalizeException(&type, &value, &traceback);
  const PyRef owned_type = PyRef::steal(type);
  const PyRef owned_value = PyRef::steal(value);
  const PyRef owned_traceback = PyRef::steal(traceback);
  if (!owned_type) return "no exception";
  return fmt::format("{}: {}", reinterpret_cast<PyTypeObject*>(type)->tp_name,
                     text_of(owned_value.get()));
}

template <class T>
std::string show(const std::optional<T>& value) {
  // Empty text prints as nothing and an absent value as None, so run_id='' and run_id=None stay
  // distinguishable in the result.
  if (!value) return "None";
  if constexpr (std::is_same_v<T, std::string>) return *value;
  else return fmt::format("{}", *value);
}

// sample(path, run_id=None, dry_run=True, terminal=None, workers=10,
//        seconds=None, roots=None): what the converters made of a call.
std::string call_sample(const char* call_arguments) {
  const PyRef globals = PyRef::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  const PyRef pathlib = PyRef::steal(PyImport_ImportModule("pathlib"));
  if (!pathlib) return take_exception();
  PyDict_SetItemString(globals.get(), "pathlib", pathlib.get());
  // The lambda returns its own arguments, so Python itself splits the call: "'p', workers=3" gives
  // (('p',), {'workers': 3}), and empty text gives ((), {}).
  const std::string source = fmt::format("(lambda *a, **k: (a, k))({})", call_arguments);
  const PyRef pair =
      PyRef::steal(PyRun_String(source.c_str(), Py_eval_input, globals.get(), globals.get()));
  if (!pair) return take_exception();
  // Both items are borrowed from pair, which has to outlive their use.
  PyObject* args = PyTuple_GET_ITEM(pair.get(), 0);
  PyObject* kwargs = PyTuple_GET_ITEM(pair.get(), 1);

  static constexpr std::array<const char*, 7> kNames = {
      "path", "run_id", "dry_run", "terminal", "workers", "seconds", "roots"};
  py::Arguments<7> arguments;
  // One argument is required and six are optional; the name after the colon is the one that
  // appears in the messages. A call without keywords passes null instead of an empty dict.
  if (!arguments.parse(args, PyDict_Size(kwargs) > 0 ? kwargs : nullptr, "O|OOOOOO:sample",
                       kNames)) {
    return take_exception();
  }
  std::string path;
  std::optional<std::string> run_id;
  // The initial values serve as the defaults: an omitted argument must leave its target untouched,
  // so the call 'p' still prints true and 10.
  bool dry_run = true;
  std::optional<bool> terminal;
  std::uint64_t workers = 10;
  std::optional<std::int64_t> seconds;
  std::vector<std::string> roots;
  // The chain stops at the first converter that returns false, with that converter's exception
  // still pending for take_exception.
  if (!py::convert_text(arguments[0], path) || !py::convert_optional_text(arguments[1], run_id) ||
      !py::convert_bool(arguments[2], dry_run) ||
      !py::convert_optional_bool(arguments[3], terminal) ||
      !py::convert_uint64(arguments[4], workers) ||
      !py::convert_optional_int64(arguments[5], seconds) ||
      !py::convert_text_sequence(arguments[6], roots)) {
    return take_exception();
  }
  std::string joined;
  for (const auto& root : roots) joined += (joined.empty() ? "" : ",") + root;
  return fmt::format("{}|{}|{}|{}|{}|{}|[{}]", path, show(run_id), dry_run,
                     terminal ? (*terminal ? "true" : "false") : "None", workers, show(seconds),
                     joined);
}

TEST(Arguments, FollowTheModuleArgumentRules) {
  struct Case {
    const char* name;
    const char* call;
    const char* outcome;
  };
  // The integer rows sit on the limits: 18446744073709551615 is 2**64-1 and fits workers, while
  // 2**64 is refused; 2**63 is one more than seconds can hold. True counts as an integer and
  // prints as 1.
  const Case cases[] = {
      {"defaults", "'p'", "p|None|true|None|10|None|[]"},
      {"by position", "'p', 'r', False, True, 3, -7, ['a', 'b']", "p|r|false|true|3|-7|[a,b]"},
      {"by keyword", "path='p', roots=('x',), workers=0", "p|None|true|None|0|None|[x]"},
      {"explicit None where the default is None", "'p', run_id=None, terminal=None, seconds=None",
       "p|None|true|None|10|None|[]"},
      {"empty text stays empty", "'', run_id=''", "||true|None|10|None|[]"},
      {"largest unsigned", "'p', workers=18446744073709551615",
       "p|None|true|None|18446744073709551615|None|[]"},
      {"an index object is an integer", "'p', workers=True", "p|None|true|None|1|None|[]"},
      {"path object refused", "pathlib.Path('/x')",
       "TypeError: sample() argument 'path' must be str, not PosixPath"},
      {"bytes refused", "b'/x'", "TypeError: sample() argument 'path' must be str, not bytes"},
      {"optional text refuses int", "'p', run_id=3",
       "TypeError: sample() argument 'run_id' must be str or None, not int"},
      {"bool refuses int", "'p', dry_run=1",
       "TypeError: sample() argument 'dry_run' must be bool, not int"},
      {"bool with a non-None default refuses None", "'p', dry_run=None",
       "TypeError: sample() argument 'dry_run' must be bool, not NoneType"},
      {"optional bool refuses text", "'p', terminal='yes'",
       "TypeError: sample() argument 'terminal' must be bool or None, not str"},
      {"int refuses float", "'p', workers=2.0",
       "TypeError: sample() argument 'workers' must be int, not float"},
      {"int with a non-None default refuses None", "'p', workers=None",
       "TypeError: sample() argument 'workers' must be int, not NoneType"},
      {"negative unsigned overflows", "'p', workers=-1",
       "OverflowError: can't convert negative int to unsigned"},
      {"too large unsigned overflows", "'p', workers=2**64",
       "OverflowError: int too big to convert"},
      {"too large signed overflows", "'p', seconds=2**63",
       "OverflowError: int too big to convert"},
      {"a single str is not a sequence of str", "'p', roots='abc'",
       "TypeError: sample() argument 'roots' must be a sequence of str, not str"},
      {"sequence items must be str", "'p', roots=['a', 2]",
       "TypeError: sample() argument 'roots' item 1 must be str, not int"},
      {"missing required argument", "",
       "TypeError: sample() missing required argument 'path' (pos 1)"},
      {"unknown keyword", "'p', colour=1",
       "TypeError: 'colour' is an invalid keyword argument for sample()"},
      {"too many arguments", "'p', 1, 2, 3, 4, 5, 6, 7",
       "TypeError: sample() takes at most 7 arguments (8 given)"},
      // Conversion runs in parameter order: the first refused argument is named.
      {"first refusal wins", "3, workers=2.5",
       "TypeError: sample() argument 'path' must be str, not int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call_sample(c.call), c.outcome);
    // A converter that set an exception but returned true would pass the comparison above; this
    // catches it and keeps it from reaching the next row.
    EXPECT_FALSE(PyErr_Occurred());
  }
}

TEST(PyRef, StealKeepsBorrowAddsAndReleaseHandsOver) {
  PyObject* list = PyList_New(0);
  ASSERT_NE(list, nullptr);
  // Counts are compared with this starting value, so the test doesn't depend on an absolute
  // number.
  const Py_ssize_t start = Py_REFCNT(list);
  {
    // Borrowing takes an additional reference, which the end of the scope gives back.
    const PyRef borrowed = PyRef::borrow(list);
    EXPECT_EQ(Py_REFCNT(list), start + 1);
  }
  EXPECT_EQ(Py_REFCNT(list), start);
  // The reference from PyList_New passes to owner here. Neither the steal nor the move changes the
  // count; the move only empties its source.
  PyRef owner = PyRef::steal(list);
  PyRef moved = std::move(owner);
  EXPECT_FALSE(owner);
  EXPECT_EQ(moved.get(), list);
  EXPECT_EQ(Py_REFCNT(list), start);
  // Release gives the reference back to the caller without dropping it, which is why the test ends
  // with its own Py_DECREF.
  PyObject* handed = moved.release();
  EXPECT_FALSE(moved);
  EXPECT_EQ(Py_REFCNT(handed), start);
  Py_DECREF(handed);
}

}  // namespace
