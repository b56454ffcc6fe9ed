#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "gepa/version.hpp"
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
  const std::string version(quarn_gepa::kVersion);
  if (PyModule_AddStringConstant(module, "__version__", version.c_str()) != 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
