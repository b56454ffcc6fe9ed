/*
 * Turns platform errors into Python exceptions and JSON values into Python objects. The kind table
 * is folded at compile time into a numbered list of distinct exception classes. Raising an error
 * looks up its class number by kind, creates that class object on first use and sets it with a
 * message made of code and display text. Whatever touches Python objects needs the interpreter
 * lock, and a null return means a Python exception is set.
 */
#include "python/error_mapping.hpp"

#include <cstdint>

namespace quarn_radizarari_py {

using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;

namespace {

using quarn_optimizer_platform::error::kErrorKindCount;
using quarn_optimizer_platform::error::kErrorKinds;

constexpr std::string_view kBaseClass = "QuarnOptimizerError";
constexpr std::string_view kModulePrefix = "quarn_radizarari_py.";

// The class of each kind in the kind table, classes numbered from 1 in the
// order they first appear (0 is the base class).
constexpr std::array<std::size_t, kErrorKindCount> class_index_by_kind() {
  std::array<std::size_t, kErrorKindCount> by_kind{};
  std::size_t classes = 1;
  for (std::size_t kind = 0; kind < kErrorKindCount; ++kind) {
    // 0 stands for "no earlier kind has this class". Kinds whose classes are A, B, A therefore get
    // 1, 2, 1: the third copies the first's number and `classes` does not advance.
    by_kind[kind] = 0;
    for (std::size_t earlier = 0; earlier < kind; ++earlier) {
      if (kErrorKinds[earlier].python_class == kErrorKinds[kind].python_class) {
        by_kind[kind] = by_kind[earlier];
        break;
      }
    }
    if (by_kind[kind] == 0) by_kind[kind] = classes++;
  }
  return by_kind;
}

constexpr auto kClassByKind = class_index_by_kind();

constexpr std::size_t class_count() {
  std::size_t highest = 0;
  for (const std::size_t index : kClassByKind) highest = index > highest ? index : highest;
  return highest + 1;
}
// Adding a kind with a new class stops the build here until the array size in the header is raised
// to match.
static_assert(class_count() == std::tuple_size_v<decltype(kExceptionClasses)>,
              "the exception class list follows the kind table");

// "quarn_radizarari_py." + name, for every class, kept for the process.
const std::array<std::string, class_count()> kQualifiedNames = [] {
  std::array<std::string, class_count()> names;
  names[0] = std::string(kModulePrefix) + std::string(kBaseClass);
  for (std::size_t kind = 0; kind < kErrorKindCount; ++kind) {
    // Kinds that share a class write the same text to the same slot again.
    names[kClassByKind[kind]] = std::string(kModulePrefix) + std::string(kErrorKinds[kind].python_class);
  }
  return names;
}();

}  // namespace

// A class carries the code of the first kind that raises it.
const std::array<ExceptionClassSpec, 19> kExceptionClasses = [] {
  // The specs hold views into kQualifiedNames, which must stay defined above this array so that it
  // is initialised first.
  std::array<ExceptionClassSpec, 19> classes{};
  classes[0] = {kBaseClass, kQualifiedNames[0], "quarn_optimizer_error"};
  // Runs from the last kind down to 0, so the first kind of a class writes last and its code
  // stays. If kinds 0 and 2 share class 1, kind 2's code is overwritten by kind 0's.
  for (std::size_t kind = kErrorKindCount; kind-- > 0;) {
    const std::size_t index = kClassByKind[kind];
    classes[index] = {kErrorKinds[kind].python_class, kQualifiedNames[index],
                      kErrorKinds[kind].code};
  }
  return classes;
}();

std::size_t exception_class_index(ErrorKind kind) {
  // The enumerator's value is used as the position in the kind table, so both must keep the same
  // order.
  return kClassByKind[static_cast<std::size_t>(kind)];
}

std::string exception_message(const OptimizerError& error) {
  std::string message(error.error_code());
  message += ": ";
  message += error.to_string();
  return message;
}

PyObject* exception_class(std::size_t index) {
  // Filled once under the GIL and kept for the life of the process.
  static PyObject* slots[kExceptionClasses.size()] = {};
  if (slots[index] != nullptr) return slots[index];
  // Every other class derives from class 0, itself a RuntimeError, so the recursion is one level
  // deep.
  PyObject* base = index == 0 ? PyExc_RuntimeError : exception_class(0);
  if (base == nullptr) return nullptr;
  const std::string qualified(kExceptionClasses[index].qualified);
  PyObject* created = PyErr_NewException(qualified.c_str(), base, nullptr);
  if (created == nullptr) return nullptr;
  // Creating a class can let other Python code run, so the slot is checked again. The first object
  // stored wins: with two objects for one class, an `except` clause could miss the exception.
  if (slots[index] == nullptr) {
    slots[index] = created;
  } else {
    Py_DECREF(created);
  }
  return slots[index];
}

PyObject* py_error(const OptimizerError& error) {
  PyObject* cls = exception_class(exception_class_index(error.kind()));
  if (cls == nullptr) return nullptr;
  const std::string message = exception_message(error);
  // With "replace", bytes that are not valid UTF-8 become U+FFFD instead of raising a
  // UnicodeDecodeError that would hide the real error.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                        "replace");
  if (text == nullptr) return nullptr;
  PyErr_SetObject(cls, text);
  Py_DECREF(text);
  return nullptr;
}

PyObject* value_to_py(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    // Discarded and binary values become None, just as null does.
    case Json::value_t::discarded:
    case Json::value_t::binary:
      Py_RETURN_NONE;
    case Json::value_t::boolean:
      if (value.get<bool>()) Py_RETURN_TRUE;
      Py_RETURN_FALSE;
    case Json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      if (number <= static_cast<std::uint64_t>(INT64_MAX)) {
        return PyLong_FromLongLong(static_cast<long long>(number));
      }
      return PyLong_FromUnsignedLongLong(number);
    }
    case Json::value_t::number_integer:
      return PyLong_FromLongLong(value.get<std::int64_t>());
    case Json::value_t::number_float:
      return PyFloat_FromDouble(value.get<double>());
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    }
    case Json::value_t::array: {
      PyObject* list = PyList_New(0);
      if (list == nullptr) return nullptr;
      for (const auto& element : value) {
        PyObject* item = value_to_py(element);
        if (item == nullptr || PyList_Append(list, item) != 0) {
          Py_XDECREF(item);
          Py_DECREF(list);
          return nullptr;
        }
        // PyList_Append took a reference of its own, so this one is dropped.
        Py_DECREF(item);
      }
      return list;
    }
    case Json::value_t::object: {
      PyObject* dict = PyDict_New();
      if (dict == nullptr) return nullptr;
      for (const auto& [key, member] : value.items()) {
        PyObject* item = value_to_py(member);
        if (item == nullptr) {
          Py_DECREF(dict);
          return nullptr;
        }
        PyObject* py_key =
            PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "replace");
        // PyDict_SetItem takes its own references to key and item, so both are dropped on success
        // as well as on failure. Keys that become equal after replacement share one entry, and the
        // later member wins.
        if (py_key == nullptr || PyDict_SetItem(dict, py_key, item) != 0) {
          Py_XDECREF(py_key);
          Py_DECREF(item);
          Py_DECREF(dict);
          return nullptr;
        }
        Py_DECREF(py_key);
        Py_DECREF(item);
      }
      return dict;
    }
  }
  Py_RETURN_NONE;
}

}  // namespace quarn_radizarari_py
