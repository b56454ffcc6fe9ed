/*
 * Exposes one Python callable that runs the service and blocks until it ends or a signal stops it.
 * The method entry at the end points to a wrapper that runs the real body under py_guarded. That
 * body parses the arguments, fills a service config and the start options, and then hands both to
 * the service. Settings from the environment go in before the caller's two disk limits, so the
 * order of these steps decides which value wins. A step that fails returns null at once, with the
 * Python exception already set.
 */
#include "python/service_function.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "gepa/service/runtime.hpp"
#include "gepa/service/start_settings.hpp"
#include "platform/base/error.hpp"
#include "platform/base/exceptions.hpp"
#include "python/arguments.hpp"
#include "python/error_mapping.hpp"
#include "python/interrupts.hpp"

namespace quarn_radizarari_py {
namespace {

namespace service = quarn_gepa::service;

PyObject* serve(PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 11> kNames = {
      "db_path",     "bind_addr",           "worker_id", "lease_seconds", "workers",
      "instance_id", "outage_window_seconds", "outage_first_wait_seconds",
      "proposer_first_retry_wait_seconds", "disk_soft_limit_gb", "disk_hard_limit_gb"};
  Arguments<11> arguments;
  // One required and ten optional objects. The count of O marks, the size of kNames and the size
  // of Arguments must stay equal, and the indexes below follow the order of kNames.
  if (!arguments.parse(args, kwargs, "O|OOOOOOOOOO:gepa_serve", kNames)) return nullptr;
  std::string db_path;
  // The locals start out with the defaults, so an argument left out has to leave its local as it
  // is.
  std::string bind_addr(service::kDefaultBindAddr);
  std::optional<std::string> worker_id;
  std::uint64_t lease_seconds = service::kDefaultLeaseSeconds;
  std::uint64_t workers = service::kDefaultWorkers;
  std::optional<std::string> instance_id;
  std::uint64_t outage_window_seconds = service::kDefaultOutageWindowSeconds;
  std::uint64_t outage_first_wait_seconds = service::kDefaultOutageFirstWaitSeconds;
  std::uint64_t proposer_first_retry_wait_seconds = service::kDefaultProposerFirstRetryWaitSeconds;
  // The chain stops at the first conversion that fails, so no later one runs while an exception is
  // pending.
  if (!convert_text(arguments[0], db_path) || !convert_text(arguments[1], bind_addr) ||
      !convert_optional_text(arguments[2], worker_id) ||
      !convert_uint64(arguments[3], lease_seconds) || !convert_uint64(arguments[4], workers) ||
      !convert_optional_text(arguments[5], instance_id) ||
      !convert_uint64(arguments[6], outage_window_seconds) ||
      !convert_uint64(arguments[7], outage_first_wait_seconds) ||
      !convert_uint64(arguments[8], proposer_first_retry_wait_seconds)) {
    return nullptr;
  }
  service::GepaServiceConfig config =
      service::GepaServiceConfig::make(std::move(db_path), std::move(bind_addr));
  // Taken as passed: not trimmed, an empty text stays an empty id.
  if (worker_id) config.worker_id = std::move(*worker_id);
  // Assigned only when a value came in, so that whatever make put there otherwise stays.
  if (instance_id) config.instance_id = std::move(instance_id);
  config.lease_seconds = lease_seconds;
  config.workers = static_cast<std::size_t>(workers);
  config.outage_window_seconds = outage_window_seconds;
  config.outage_first_wait_seconds = outage_first_wait_seconds;
  config.proposer_first_retry_wait_seconds = proposer_first_retry_wait_seconds;
  service::ServiceStartOptions options;
  if (auto settled = service::apply_service_settings_from(
          quarn_optimizer_platform::system::real_environment(), options);
      !settled.ok()) {
    return py_error(settled.error());
  }
  // The arguments over the settings: the caller's word is the last.
  if (!convert_double(arguments[9], options.disk_budget.soft_limit_gb) ||
      !convert_double(arguments[10], options.disk_budget.hard_limit_gb)) {
    return nullptr;
  }
  // Checked after both sources are merged, since one limit may come from the settings and the
  // other from the caller.
  if (auto valid = options.disk_budget.validate(); !valid.ok()) return py_error(valid.error());

  // The service never needs the interpreter; releasing it lets the calling
  // process's other Python threads run while it serves. SIGINT and SIGTERM
  // stop it in order: its slots finish their step and hand back their runs,
  // which a service started again on the database continues. SIGTERM then
  // returns None, SIGINT raises KeyboardInterrupt.
  quarn_optimizer_platform::Status served;
  // False means that a Python exception is already set. In that case served is not looked at.
  const bool returned = run_interruptibly(
      [&](const StopFlag& stop) {
        // Turns a thrown exception into a Status, which becomes a Python error only after
        // run_interruptibly has returned.
        served = quarn_optimizer_platform::without_exceptions("gepa_serve", [&] {
          options.stop_requested = stop;
          return service::run_gepa_service(std::move(config), std::move(options));
        });
      },
      true);
  if (!returned) return nullptr;
  if (!served.ok()) return py_error(served.error());
  Py_RETURN_NONE;
}

PyObject* gepa_serve(PyObject*, PyObject* args, PyObject* kwargs) {
  return py_guarded("gepa_serve", [&] { return serve(args, kwargs); });
}

}  // namespace

// The defaults in this signature are plain text: a changed kDefault constant has to be changed
// here too.
PyMethodDef service_function = {
    "gepa_serve", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gepa_serve)),
    METH_VARARGS | METH_KEYWORDS,
    "gepa_serve(db_path, bind_addr=\"127.0.0.1:8879\", worker_id=None, lease_seconds=3600, "
    "workers=10, instance_id=None, outage_window_seconds=180, outage_first_wait_seconds=1, "
    "proposer_first_retry_wait_seconds=2, disk_soft_limit_gb=5.0, disk_hard_limit_gb=10.0)\n--\n\n"};

}  // namespace quarn_radizarari_py
