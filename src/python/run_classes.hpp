#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quarn_radizarari_py {

// The process-wide class objects of a direct run, created on first use with
// the interpreter lock held. Borrowed references, or null with an exception set.
PyObject* gepa_run_class();
PyObject* gepa_run_result_class();

}  // namespace quarn_radizarari_py
