/*
 * Builds the extension module at import and defines its event functions. The init function adds
 * the run classes, the exception classes, the functions and the version string in a fixed order;
 * if a step fails, it drops the module and returns null so that the import raises. Functions that
 * take arguments parse and convert them first, then call the platform and raise its error, inside
 * a guard that keeps C++ exceptions out of the interpreter.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <string>
#include <utility>

#include "gepa/codex_app_server.hpp"
#include "gepa/engine/version.hpp"
#include "platform/events.hpp"
#include "python/arguments.hpp"
#include "python/error_mapping.hpp"
#include "python/objects.hpp"
#include "python/run_classes.hpp"
#include "python/service_function.hpp"
#include "python/storage_functions.hpp"

namespace quarn_radizarari_py {
namespace {

// Obtains one exception class, sets its `error_code` and adds it under its short name.
int add_exception_class(PyObject* module, std::size_t index) {
  // Borrowed: the class cache keeps its own reference, hence the Py_INCREF before the class is
  // handed to the module.
  PyObject* cls = exception_class(index);
  if (cls == nullptr) return -1;
  const auto& spec = kExceptionClasses[index];
  const std::string code(spec.error_code);
  const PyRef code_text = PyRef::steal(
      PyUnicode_FromStringAndSize(code.data(), static_cast<Py_ssize_t>(code.size())));
  // Set on the class itself, so `error_code` can be read from the class as well as from its
  // instances.
  if (!code_text || PyObject_SetAttrString(cls, "error_code", code_text.get()) != 0) return -1;
  const std::string name(spec.name);
  Py_INCREF(cls);
  // PyModule_AddObject takes over the reference only when it succeeds; on failure it is still ours
  // to drop. The other additions below follow the same rule.
  if (PyModule_AddObject(module, name.c_str(), cls) != 0) {
    Py_DECREF(cls);
    return -1;
  }
  return 0;
}

PyObject* events_replay(PyObject*, PyObject* args, PyObject* kwargs) {
  return py_guarded("events_replay", [&]() -> PyObject* {
    static constexpr std::array<const char*, 1> kNames = {"path"};
    Arguments<1> arguments;
    if (!arguments.parse(args, kwargs, "O:events_replay", kNames)) return nullptr;
    std::string path;
    if (!convert_text(arguments[0], path)) return nullptr;
    // Like every module function but a direct run, this keeps the interpreter lock.
    const auto replayed = quarn_optimizer_platform::events::replay_event_feed(path);
    if (!replayed.ok()) return py_error(replayed.error());
    const std::string& text = replayed.value();
    // Decodes strictly: a feed text that is not valid UTF-8 raises UnicodeDecodeError here, unlike
    // the error messages, which replace bad bytes.
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// Returns True or raises, never False: whatever the comparison reports as an error becomes the
// exception.
PyObject* events_compare(PyObject*, PyObject* args, PyObject* kwargs) {
  return py_guarded("events_compare", [&]() -> PyObject* {
    static constexpr std::array<const char*, 2> kNames = {"left", "right"};
    Arguments<2> arguments;
    if (!arguments.parse(args, kwargs, "OO:events_compare", kNames)) return nullptr;
    std::string left;
    std::string right;
    if (!convert_text(arguments[0], left) || !convert_text(arguments[1], right)) return nullptr;
    const auto compared = quarn_optimizer_platform::events::compare_normalized_event_feeds(left, right);
    if (!compared.ok()) return py_error(compared.error());
    Py_RETURN_TRUE;
  });
}

PyObject* default_proposer_best_practices(PyObject*, PyObject*) {
  return py_guarded("default_proposer_best_practices", [&]() -> PyObject* {
    const std::string& text = quarn_gepa::codex_app_server::default_proposer_best_practices();
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// Text signatures only: "--\n\n" with nothing after it leaves no docstring.
PyMethodDef event_functions[] = {
    {"events_replay", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(events_replay)),
     METH_VARARGS | METH_KEYWORDS, "events_replay(path)\n--\n\n"},
    {"events_compare", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(events_compare)),
     METH_VARARGS | METH_KEYWORDS, "events_compare(left, right)\n--\n\n"},
    {"default_proposer_best_practices", default_proposer_best_practices, METH_NOARGS,
     "default_proposer_best_practices()\n--\n\n"},
};

// Functions are added one by one after the exception classes, so that the
// module's attribute order is fixed.
int add_function(PyObject* module, PyMethodDef* definition) {
  // The module's name becomes the function's `__module__`. The function object takes its own
  // references to name and module but keeps only a pointer to `definition`, which must therefore
  // outlive it; the tables used here are static.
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

// The method table is null because the init function adds the functions itself. The size of -1
// tells the interpreter that the module keeps its state in globals, here the cached class objects,
// and so does not support sub-interpreters.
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

// The interpreter finds this symbol by name, "PyInit_" followed by the module's name, so it needs
// C linkage and default visibility, and must be renamed together with the module.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quarn_radizarari() {
  using namespace quarn_radizarari_py;
  PyObject* module = PyModule_Create(&module_definition);
  if (module == nullptr) return nullptr;
  const std::array<std::pair<const char*, PyObject* (*)()>, 2> classes = {
      {{"GepaRun", gepa_run_class}, {"GepaRunResult", gepa_run_result_class}}};
  for (const auto& [name, class_of] : classes) {
    PyObject* cls = class_of();
    if (cls == nullptr) {
      Py_DECREF(module);
      return nullptr;
    }
    Py_INCREF(cls);
    if (PyModule_AddObject(module, name, cls) != 0) {
      Py_DECREF(cls);
      Py_DECREF(module);
      return nullptr;
    }
  }
  // Index 0 comes first, so the base class is added before the classes derived from it.
  for (std::size_t index = 0; index < kExceptionClasses.size(); ++index) {
    if (add_exception_class(module, index) != 0) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  // The functions in the module's attribute order: the event tools and the
  // best practices, the service, then the storage functions.
  for (PyMethodDef& definition : event_functions) {
    if (add_function(module, &definition) != 0) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  if (add_function(module, &service_function) != 0) {
    Py_DECREF(module);
    return nullptr;
  }
  // Each entry of the table is added, so it must not end with the null entry that a `PyMethodDef`
  // list given to a type or module needs.
  for (PyMethodDef& definition : storage_functions) {
    if (add_function(module, &definition) != 0) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  // Copied into a string because the call below needs null-terminated text.
  const std::string version(quarn_gepa::engine::kVersion);
  if (PyModule_AddStringConstant(module, "__version__", version.c_str()) != 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
