#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quarn_radizarari_py {

// gepa_serve(db_path, bind_addr="127.0.0.1:8879", worker_id=None,
// lease_seconds=3600, workers=10, instance_id=None)
extern PyMethodDef service_function;

}  // namespace quarn_radizarari_py
