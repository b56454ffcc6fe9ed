#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

namespace quarn_test {

// One interpreter for the whole test process, never finalized: the module's
// exception classes are created once per process and must not outlive the
// interpreter that owns them (a repeated run, --gtest_repeat, would otherwise
// use classes of a finalized interpreter).
class PythonInterpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }
};

inline ::testing::Environment* const kPythonInterpreter =
    ::testing::AddGlobalTestEnvironment(new PythonInterpreter);

}  // namespace quarn_test
