#include "python/error_mapping.hpp"

#include <cstdint>

namespace quarn_radizarari_py {

using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;

#define QUARN_EXCEPTION(name, code) {#name, "quarn_radizarari_py." #name, code}
const std::array<ExceptionClassSpec, 19> kExceptionClasses = {{
    QUARN_EXCEPTION(QuarnOptimizerError, "quarn_optimizer_error"),
    QUARN_EXCEPTION(ConfigError, "quarn_optimizer_config_error"),
    QUARN_EXCEPTION(ContainerContractError, "quarn_optimizer_container_error"),
    QUARN_EXCEPTION(ProposerError, "quarn_optimizer_proposer_error"),
    QUARN_EXCEPTION(CacheMissError, "quarn_optimizer_cache_miss"),
    QUARN_EXCEPTION(CacheFullError, "quarn_optimizer_cache_full"),
    QUARN_EXCEPTION(CacheCorruptError, "quarn_optimizer_cache_corrupt"),
    QUARN_EXCEPTION(BudgetExceededError, "quarn_optimizer_budget_exceeded"),
    QUARN_EXCEPTION(CancelledError, "quarn_optimizer_cancelled"),
    QUARN_EXCEPTION(EventCompareError, "quarn_optimizer_event_compare_failed"),
    QUARN_EXCEPTION(RunFailedError, "quarn_optimizer_failed"),
    QUARN_EXCEPTION(InvariantError, "quarn_optimizer_invariant_error"),
    QUARN_EXCEPTION(StateTransitionError, "quarn_optimizer_state_transition_error"),
    QUARN_EXCEPTION(OptimizerIoError, "quarn_optimizer_io_error"),
    QUARN_EXCEPTION(OptimizerDiskBudgetError, "quarn_optimizer_disk_budget_exceeded"),
    QUARN_EXCEPTION(OptimizerJsonError, "quarn_optimizer_json_error"),
    QUARN_EXCEPTION(OptimizerTomlDecodeError, "quarn_optimizer_toml_decode_error"),
    QUARN_EXCEPTION(OptimizerHttpError, "quarn_optimizer_http_error"),
    QUARN_EXCEPTION(RadizararIqliteError, "quarn_optimizer_sqlite_error"),
}};
#undef QUARN_EXCEPTION

std::size_t exception_class_index(ErrorKind kind) {
  // Kinds in declaration order -> class index; already-running shares
  // ConfigError and container HTTP status shares ContainerContractError.
  static constexpr std::size_t kByKind[quarn_optimizer_platform::error::kErrorKindCount] = {
      1,   // Config
      2,   // Container
      2,   // ContainerHttpStatus
      3,   // Proposer
      4,   // CacheMiss
      5,   // CacheFull
      6,   // CacheCorrupt
      7,   // BudgetExceeded
      8,   // Cancelled
      1,   // AlreadyRunning
      9,   // EventCompare
      10,  // Failed
      11,  // Invariant
      12,  // StateTransition
      13,  // Io
      14,  // DiskBudgetExceeded
      15,  // Json
      16,  // TomlDecode
      17,  // Http
      18,  // Sqlite
  };
  return kByKind[static_cast<std::size_t>(kind)];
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
  PyObject* base = index == 0 ? PyExc_RuntimeError : exception_class(0);
  if (base == nullptr) return nullptr;
  const std::string qualified(kExceptionClasses[index].qualified);
  PyObject* created = PyErr_NewException(qualified.c_str(), base, nullptr);
  if (created == nullptr) return nullptr;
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
