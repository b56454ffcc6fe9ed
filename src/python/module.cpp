#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "gepa/version.hpp"
#include "platform/events.hpp"
#include "python/error_mapping.hpp"

namespace quarn_radizarari_py {
namespace {

// Obtains one exception class, sets its `error_code` and adds it under its short name.
int add_exception_class(PyObject* module, std::size_t index) {
  PyObject* cls = exception_class(index);
  if (cls == nullptr) return -1;
  const auto& spec = kExceptionClasses[index];
  const std::string code(spec.error_code);
  PyObject* code_text = PyUnicode_FromStringAndSize(code.data(), static_cast<Py_ssize_t>(code.size()));
  if (code_text == nullptr) return -1;
  const int set = PyObject_SetAttrString(cls, "error_code", code_text);
  Py_DECREF(code_text);
  if (set != 0) return -1;
  const std::string name(spec.name);
  Py_INCREF(cls);
  if (PyModule_AddObject(module, name.c_str(), cls) != 0) {
    Py_DECREF(cls);
    return -1;
  }
  return 0;
}

// Converts the named text arguments in parameter order; a non-`str` value is
// refused with a TypeError that names the argument.
bool text_arguments(PyObject* args, PyObject* kwargs, const char* format, char** keywords,
                    std::initializer_list<std::string*> out, const char* function) {
  PyObject* values[2] = {nullptr, nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, keywords, &values[0], &values[1])) {
    return false;
  }
  std::size_t index = 0;
  for (std::string* target : out) {
    PyObject* value = values[index];
    if (!PyUnicode_Check(value)) {
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %.200s", function,
                   keywords[index], Py_TYPE(value)->tp_name);
      return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) return false;
    target->assign(data, static_cast<std::size_t>(size));
    ++index;
  }
  return true;
}

PyObject* events_replay(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", nullptr};
  std::string path;
  if (!text_arguments(args, kwargs, "O:events_replay", const_cast<char**>(keywords), {&path},
                      "events_replay")) {
    return nullptr;
  }
  // Like every module function but a direct run, this keeps the interpreter lock.
  const auto replayed = quarn_optimizer_platform::events::replay_event_feed(path);
  if (!replayed.ok()) return py_error(replayed.error());
  const std::string& text = replayed.value();
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* events_compare(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"left", "right", nullptr};
  std::string left;
  std::string right;
  if (!text_arguments(args, kwargs, "OO:events_compare", const_cast<char**>(keywords),
                      {&left, &right}, "events_compare")) {
    return nullptr;
  }
  const auto compared = quarn_optimizer_platform::events::compare_normalized_event_feeds(left, right);
  if (!compared.ok()) return py_error(compared.error());
  Py_RETURN_TRUE;
}

// Text signatures only: "--\n\n" with nothing after it leaves no docstring.
PyMethodDef event_functions[] = {
    {"events_replay", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(events_replay)),
     METH_VARARGS | METH_KEYWORDS, "events_replay(path)\n--\n\n"},
    {"events_compare", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(events_compare)),
     METH_VARARGS | METH_KEYWORDS, "events_compare(left, right)\n--\n\n"},
};

// Functions are added one by one after the exception classes, so that the
// module's attribute order is fixed.
int add_function(PyObject* module, PyMethodDef* definition) {
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return -1;
  PyObject* function = PyCFunction_NewEx(definition, module, name);
  Py_DECREF(name);
  if (function == nullptr) return -1;
  if (PyModule_AddObject(module, definition->ml_name, function) != 0) {
    Py_DECREF(function);
    return -1;
  }
  return 0;
}

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_quarn_radizarari",
    "",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quarn_radizarari_py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quarn_radizarari() {
  using namespace quarn_radizarari_py;
  PyObject* module = PyModule_Create(&module_definition);
  if (module == nullptr) return nullptr;
  for (std::size_t index = 0; index < kExceptionClasses.size(); ++index) {
    if (add_exception_class(module, index) != 0) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  for (PyMethodDef& definition : event_functions) {
    if (add_function(module, &definition) != 0) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  const std::string version(quarn_gepa::kVersion);
  if (PyModule_AddStringConstant(module, "__version__", version.c_str()) != 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
