#include "python/run_classes.hpp"

#include <array>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gepa/driver.hpp"
#include "platform/artifacts.hpp"
#include "platform/config.hpp"
#include "python/arguments.hpp"
#include "python/error_mapping.hpp"
#include "python/interrupts.hpp"
#include "python/objects.hpp"

namespace quarn_radizarari_py {
namespace {

using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::artifacts::GepaRunResult;

// Both objects are plain C structs with one C++ member built in place: the
// classes have no constructor callable from Python, so every instance comes
// from `from_toml` or `execute` below, which construct the member.
struct GepaRunObject {
  PyObject_HEAD
  std::string config_path;
  // The run id drawn by the first execution of a file that names none, kept
  // so that executing the object again continues that run. Read and set
  // only while the interpreter lock is held.
  std::optional<std::string> drawn_run_id;
};

struct GepaRunResultObject {
  PyObject_HEAD
  GepaRunResult result;
};

template <typename Object>
void destroy(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Object*>(self)->~Object();
  type->tp_free(self);
  Py_DECREF(type);
}

// A new, empty instance of `type` with its member constructed, or null.
template <typename Object>
Object* allocate(PyObject* type) {
  auto* python_type = reinterpret_cast<PyTypeObject*>(type);
  PyObject* self = python_type->tp_alloc(python_type, 0);
  if (self == nullptr) return nullptr;
  return reinterpret_cast<Object*>(self);
}

PyObject* text_to_py(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

bool receiver_is(PyObject* self, PyObject* (*class_of)(), const char* what) {
  PyObject* cls = class_of();
  if (cls == nullptr) return false;
  const int is = PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(cls));
  if (!is) {
    PyErr_Format(PyExc_TypeError, "descriptor requires a '%s' object but received '%s'", what,
                 Py_TYPE(self)->tp_name);
  }
  return is != 0;
}

// ---- GepaRun ----

PyObject* gepa_run_from_toml(PyObject*, PyObject* args, PyObject* kwargs) {
  return py_guarded("GepaRun.from_toml", [&]() -> PyObject* {
    static constexpr std::array<const char*, 1> kNames = {"path"};
    Arguments<1> arguments;
    if (!arguments.parse(args, kwargs, "O:from_toml", kNames)) return nullptr;
    std::string path;
    if (!convert_text(arguments[0], path)) return nullptr;
    PyObject* cls = gepa_run_class();
    if (cls == nullptr) return nullptr;
    auto* self = allocate<GepaRunObject>(cls);
    if (self == nullptr) return nullptr;
    new (&self->config_path) std::string(std::move(path));
    new (&self->drawn_run_id) std::optional<std::string>();
    return reinterpret_cast<PyObject*>(self);
  });
}

PyObject* gepa_run_config_path(PyObject* self, void*) {
  return py_guarded("GepaRun.config_path", [&]() -> PyObject* {
    if (!receiver_is(self, gepa_run_class, "GepaRun")) return nullptr;
    return text_to_py(reinterpret_cast<GepaRunObject*>(self)->config_path);
  });
}

// A bare KeyboardInterrupt raised while a run was stepped becomes one that
// names the run and says how it goes on; any other exception is left as it is.
void say_how_the_run_continues(const std::string& run_id) {
  if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  bool bare = false;
  if (type == PyExc_KeyboardInterrupt && value != nullptr) {
    PyObject* args = PyObject_GetAttrString(value, "args");
    bare = args != nullptr && PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 0;
    Py_XDECREF(args);
    if (PyErr_Occurred()) PyErr_Clear();
  }
  if (!bare) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  // A run without `run.run_id` drew its id: a new process continues it only
  // with that id written into its configuration.
  const std::string message = "GEPA run " + run_id +
                              " stopped at a step boundary with everything it did checkpointed; "
                              "calling execute() again continues it (from a new process, set "
                              "run.run_id = \"" + run_id + "\" in its configuration)";
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_SetString(type, message.c_str());
  Py_DECREF(type);
}

PyObject* wrap_result(GepaRunResult result) {
  PyObject* cls = gepa_run_result_class();
  if (cls == nullptr) return nullptr;
  auto* self = allocate<GepaRunResultObject>(cls);
  if (self == nullptr) return nullptr;
  new (&self->result) GepaRunResult(std::move(result));
  return reinterpret_cast<PyObject*>(self);
}

PyObject* gepa_run_execute(PyObject* self, PyObject*) {
  return py_guarded("GepaRun.execute", [&]() -> PyObject* {
    if (!receiver_is(self, gepa_run_class, "GepaRun")) return nullptr;
    // The object stays alive while the lock is released: the caller holds it,
    // and we take a reference of our own in case the caller's goes away.
    const PyRef keep = PyRef::borrow(self);
    auto* run = reinterpret_cast<GepaRunObject*>(self);
    const std::string& path = run->config_path;
    // Drawn and kept before the lock is released: another thread executing
    // the same object meanwhile takes the same id (a file that names its run
    // id leaves it unused).
    if (!run->drawn_run_id) run->drawn_run_id = quarn_optimizer_platform::config::default_run_id();
    std::optional<std::string> drawn_run_id = run->drawn_run_id;
    std::string run_id;
    // Written to sys.stderr once the lock is held again, where a notebook or
    // a test that captures the stream sees them.
    std::vector<std::string> notices;
    std::optional<Result<GepaRunResult>> outcome;
    // SIGINT stops the run at its next step boundary with everything it did
    // checkpointed (KeyboardInterrupt is raised then); executing it again
    // resumes it.
    const bool returned = run_interruptibly(
        [&](const StopFlag& stop) {
          // Caught here, where the lock is not held: an exception that left
          // this body would leave the interpreter without its lock.
          outcome.emplace(quarn_optimizer_platform::without_exceptions(
              "GepaRun.execute", [&]() -> Result<GepaRunResult> {
                QUARN_TRY(auto config, quarn_optimizer_platform::config::QuarnOptimizerConfig::
                                           from_toml_file(path, drawn_run_id));
                run_id = config.run.run_id;
                quarn_gepa::GepaExecutionOptions options;
                options.stop_requested = stop;
                quarn_gepa::GepaRunServices services;
                services.notice = [&notices](std::string_view text) {
                  notices.emplace_back(text);
                };
                return quarn_gepa::execute_gepa_with_options(std::move(config),
                                                             std::move(options), services);
              }));
        },
        false);
    for (const auto& notice : notices) PySys_FormatStderr("%s\n", notice.c_str());
    if (!returned) {
      if (!run_id.empty()) say_how_the_run_continues(run_id);
      return nullptr;
    }
    if (!outcome->ok()) return py_error(outcome->error());
    return wrap_result(std::move(*outcome).value());
  });
}

PyMethodDef gepa_run_methods[] = {
    {"from_toml", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gepa_run_from_toml)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "from_toml(path)\n--\n\n"},
    {"execute", gepa_run_execute, METH_NOARGS, "execute($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef gepa_run_getset[] = {
    {"config_path", gepa_run_config_path, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot gepa_run_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy<GepaRunObject>)},
    {Py_tp_methods, gepa_run_methods},
    {Py_tp_getset, gepa_run_getset},
    {0, nullptr},
};

PyType_Spec gepa_run_spec = {
    "quarn_radizarari_py.GepaRun",
    sizeof(GepaRunObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    gepa_run_slots,
};

// ---- GepaRunResult ----

const GepaRunResult* result_of(PyObject* self) {
  if (!receiver_is(self, gepa_run_result_class, "GepaRunResult")) return nullptr;
  return &reinterpret_cast<GepaRunResultObject*>(self)->result;
}

template <std::string GepaRunResult::*Field>
PyObject* text_property(PyObject* self, void*) {
  return py_guarded("GepaRunResult property", [&]() -> PyObject* {
    const GepaRunResult* result = result_of(self);
    if (result == nullptr) return nullptr;
    return text_to_py(result->*Field);
  });
}

template <Json GepaRunResult::*Field>
PyObject* json_property(PyObject* self, void*) {
  return py_guarded("GepaRunResult property", [&]() -> PyObject* {
    const GepaRunResult* result = result_of(self);
    if (result == nullptr) return nullptr;
    return value_to_py(result->*Field);
  });
}

PyObject* artifact_refs_property(PyObject* self, void*) {
  return py_guarded("GepaRunResult.artifact_refs", [&]() -> PyObject* {
    const GepaRunResult* result = result_of(self);
    if (result == nullptr) return nullptr;
    Json refs = Json::array();
    for (const auto& ref : result->artifact_refs) {
      refs.push_back(quarn_optimizer_platform::artifacts::to_json(ref));
    }
    return value_to_py(refs);
  });
}

PyObject* cost_usd_property(PyObject* self, void*) {
  return py_guarded("GepaRunResult.cost_usd", [&]() -> PyObject* {
    const GepaRunResult* result = result_of(self);
    if (result == nullptr) return nullptr;
    if (!result->cost_usd) Py_RETURN_NONE;
    return PyFloat_FromDouble(*result->cost_usd);
  });
}

PyObject* gepa_run_result_to_dict(PyObject* self, PyObject*) {
  return py_guarded("GepaRunResult.to_dict", [&]() -> PyObject* {
    const GepaRunResult* result = result_of(self);
    if (result == nullptr) return nullptr;
    return value_to_py(quarn_optimizer_platform::artifacts::to_json(*result));
  });
}

PyMethodDef gepa_run_result_methods[] = {
    {"to_dict", gepa_run_result_to_dict, METH_NOARGS, "to_dict($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef gepa_run_result_getset[] = {
    {"best_candidate", json_property<&GepaRunResult::best_candidate>, nullptr, nullptr, nullptr},
    {"manifest_path", text_property<&GepaRunResult::manifest_path>, nullptr, nullptr, nullptr},
    {"event_feed_path", text_property<&GepaRunResult::event_feed_path>, nullptr, nullptr, nullptr},
    {"normalized_event_feed_path", text_property<&GepaRunResult::normalized_event_feed_path>,
     nullptr, nullptr, nullptr},
    {"cache_profile_path", text_property<&GepaRunResult::cache_profile_path>, nullptr, nullptr,
     nullptr},
    {"candidate_registry_path", text_property<&GepaRunResult::candidate_registry_path>, nullptr,
     nullptr, nullptr},
    {"frontier_path", text_property<&GepaRunResult::frontier_path>, nullptr, nullptr, nullptr},
    {"score_chart_path", text_property<&GepaRunResult::score_chart_path>, nullptr, nullptr,
     nullptr},
    {"storage_report_path", text_property<&GepaRunResult::storage_report_path>, nullptr, nullptr,
     nullptr},
    {"run_registry_path", text_property<&GepaRunResult::run_registry_path>, nullptr, nullptr,
     nullptr},
    {"workspace_db_path", text_property<&GepaRunResult::workspace_db_path>, nullptr, nullptr,
     nullptr},
    {"artifact_refs", artifact_refs_property, nullptr, nullptr, nullptr},
    {"cost_usd", cost_usd_property, nullptr, nullptr, nullptr},
    {"usage", json_property<&GepaRunResult::usage>, nullptr, nullptr, nullptr},
    {"state_history", json_property<&GepaRunResult::state_history>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot gepa_run_result_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy<GepaRunResultObject>)},
    {Py_tp_methods, gepa_run_result_methods},
    {Py_tp_getset, gepa_run_result_getset},
    {0, nullptr},
};

PyType_Spec gepa_run_result_spec = {
    "quarn_radizarari_py.GepaRunResult",
    sizeof(GepaRunResultObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    gepa_run_result_slots,
};

// Filled once under the interpreter lock and kept for the life of the process.
PyObject* class_slot(PyObject*& slot, PyType_Spec& spec) {
  if (slot != nullptr) return slot;
  PyObject* created = PyType_FromSpec(&spec);
  if (created == nullptr) return nullptr;
  if (slot == nullptr) {
    slot = created;
  } else {
    Py_DECREF(created);
  }
  return slot;
}

PyObject* gepa_run_slot = nullptr;
PyObject* gepa_run_result_slot = nullptr;

}  // namespace

PyObject* gepa_run_class() { return class_slot(gepa_run_slot, gepa_run_spec); }
PyObject* gepa_run_result_class() {
  return class_slot(gepa_run_result_slot, gepa_run_result_spec);
}

}  // namespace quarn_radizarari_py
