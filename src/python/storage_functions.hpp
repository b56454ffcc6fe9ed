#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>

namespace quarn_radizarari_py {

// The five run storage functions, in the order the module adds them
// (inspect, inspect summary, workspace health, compact, delete).
extern std::array<PyMethodDef, 5> storage_functions;

}  // namespace quarn_radizarari_py
