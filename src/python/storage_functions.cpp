/*
 * Offers the run storage reports and clean-up calls as Python functions. Each one parses its
 * arguments, converts them to C++ values, calls the storage library and passes the Json report to
 * a shared helper, which returns a Python value or raises. Deleting and compacting default to a
 * dry run; a real run first takes hold of the run directory and keeps it until the work is done.
 * The two inspections share one template, and the table at the end lists the entries for the
 * module.
 */
#include "python/storage_functions.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/storage_maintenance.hpp"
#include "python/arguments.hpp"
#include "python/error_mapping.hpp"

namespace quarn_radizarari_py {
namespace {

namespace sm = quarn_optimizer_platform::storage_maintenance;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::Result;

// Every storage function keeps the interpreter lock while it reads and walks.
PyObject* report_to_py(const Result<Json>& report) {
  // The value may be read only after this check. On failure the caller gets null with the
  // exception set.
  if (!report.ok()) return py_error(report.error());
  return value_to_py(report.value());
}

PyObject* gepa_delete_run_storage(PyObject*, PyObject* args, PyObject* kwargs) {
  return py_guarded("gepa_delete_run_storage", [&]() -> PyObject* {
    static constexpr std::array<const char*, 2> kNames = {"run_dir", "dry_run"};
    Arguments<2> arguments;
    if (!arguments.parse(args, kwargs, "O|O:gepa_delete_run_storage", kNames)) return nullptr;
    std::string run_dir;
    // Starts as true, so a call that names just the directory asks for a report and not for a
    // removal.
    bool dry_run = true;
    if (!convert_text(arguments[0], run_dir) || !convert_bool(arguments[1], dry_run)) {
      return nullptr;
    }
    // A run a service holds is not the caller's to remove; the hold is kept
    // while the directory goes, so no service takes the run meanwhile.
    quarn_optimizer_platform::files::UniqueFd hold;
    // A dry run does not ask for the hold, so it is not refused because a service has the run.
    if (!dry_run) {
      auto taken = sm::take_run_for_maintenance(run_dir);
      if (!taken.ok()) return py_error(taken.error());
      // Moved to the outer variable because taken ends with this block, and the hold would be
      // released before the removal begins.
      hold = std::move(taken).value();
    }
    // The hold is a local of this lambda, so it is released after the removal has finished and its
    // report has been converted.
    return report_to_py(sm::delete_run_directory(run_dir, dry_run));
  });
}

// Follows the same order as the delete function, with a profile name to check in between.
PyObject* gepa_compact_run_storage(PyObject*, PyObject* args, PyObject* kwargs) {
  return py_guarded("gepa_compact_run_storage", [&]() -> PyObject* {
    static constexpr std::array<const char*, 4> kNames = {"run_dir", "run_id", "profile",
                                                          "dry_run"};
    Arguments<4> arguments;
    if (!arguments.parse(args, kwargs, "O|OOO:gepa_compact_run_storage", kNames)) return nullptr;
    std::string run_dir;
    std::optional<std::string> run_id;
    // The default goes through the same parse as a name given by the caller.
    std::string profile = "compact";
    bool dry_run = true;
    if (!convert_text(arguments[0], run_dir) || !convert_optional_text(arguments[1], run_id) ||
        !convert_text(arguments[2], profile) || !convert_bool(arguments[3], dry_run)) {
      return nullptr;
    }
    // Checked before the run is taken, so an unknown profile fails without taking the hold.
    const auto parsed = sm::StorageMaintenanceProfile::parse(profile);
    if (!parsed.ok()) return py_error(parsed.error());
    // Declared outside the block so that it lasts through the compaction below.
    quarn_optimizer_platform::files::UniqueFd hold;
    if (!dry_run) {
      auto taken = sm::take_run_for_maintenance(run_dir);
      if (!taken.ok()) return py_error(taken.error());
      hold = std::move(taken).value();
    }
    // The braces fill the input by position: dry_run comes before the profile here, while the
    // Python signature has them the other way round.
    return report_to_py(sm::compact_run_storage({run_dir, run_id, dry_run, *parsed}));
  });
}

// The library function is a template argument, so the two inspections share their parsing and
// differ in the report they ask for and in the format text.
template <Result<Json> (*Inspect)(const sm::RunStorageInspectionInput&)>
PyObject* inspect(PyObject* args, PyObject* kwargs, const char* format) {
  // Takes the function name from the format: in "O|OO:gepa_inspect_run_storage" the colon is at 4,
  // so the name starts at 5. Without a colon, npos + 1 wraps to 0 and the whole format is used.
  const std::string_view name = std::string_view(format).substr(std::string_view(format).find(':') + 1);
  return py_guarded(name, [&]() -> PyObject* {
    static constexpr std::array<const char*, 3> kNames = {"run_dir", "run_id", "terminal"};
    Arguments<3> arguments;
    if (!arguments.parse(args, kwargs, format, kNames)) return nullptr;
    std::string run_dir;
    std::optional<std::string> run_id;
    // Optional, so that a caller who does not say whether the run is over is told apart from one
    // who says false.
    std::optional<bool> terminal;
    if (!convert_text(arguments[0], run_dir) || !convert_optional_text(arguments[1], run_id) ||
        !convert_optional_bool(arguments[2], terminal)) {
      return nullptr;
    }
    return report_to_py(Inspect({run_dir, run_id, terminal}));
  });
}

PyObject* gepa_inspect_run_storage(PyObject*, PyObject* args, PyObject* kwargs) {
  return inspect<sm::inspect_run_storage>(args, kwargs, "O|OO:gepa_inspect_run_storage");
}

PyObject* gepa_inspect_run_storage_summary(PyObject*, PyObject* args, PyObject* kwargs) {
  return inspect<sm::inspect_run_storage_summary>(args, kwargs,
                                                  "O|OO:gepa_inspect_run_storage_summary");
}

PyObject* gepa_workspace_storage_health(PyObject*, PyObject* args, PyObject* kwargs) {
  return py_guarded("gepa_workspace_storage_health", [&]() -> PyObject* {
    static constexpr std::array<const char*, 5> kNames = {
        "roots", "run_warn_bytes", "root_warn_bytes", "stale_partial_warn_bytes",
        "partial_stale_after_seconds"};
    Arguments<5> arguments;
    if (!arguments.parse(args, kwargs, "O|OOOO:gepa_workspace_storage_health", kNames)) {
      return nullptr;
    }
    std::vector<std::string> roots;
    // Kept optional rather than filled with numbers here, so that the defaults stay in the
    // thresholds type alone.
    std::optional<std::uint64_t> run_warn_bytes, root_warn_bytes, stale_partial_warn_bytes;
    std::optional<std::int64_t> partial_stale_after_seconds;
    if (!convert_text_sequence(arguments[0], roots) ||
        !convert_optional_uint64(arguments[1], run_warn_bytes) ||
        !convert_optional_uint64(arguments[2], root_warn_bytes) ||
        !convert_optional_uint64(arguments[3], stale_partial_warn_bytes) ||
        !convert_optional_int64(arguments[4], partial_stale_after_seconds)) {
      return nullptr;
    }
    sm::WorkspaceStorageHealthInput input;
    for (const std::string& root : roots) input.roots.emplace_back(root);
    // A default-built object supplies the limits the caller left out. An explicit 0 counts as
    // given, because value_or falls back only when there is no value.
    const sm::StorageHealthThresholds defaults;
    input.thresholds.run_warn_bytes = run_warn_bytes.value_or(defaults.run_warn_bytes);
    input.thresholds.root_warn_bytes = root_warn_bytes.value_or(defaults.root_warn_bytes);
    input.thresholds.stale_partial_warn_bytes =
        stale_partial_warn_bytes.value_or(defaults.stale_partial_warn_bytes);
    input.thresholds.partial_stale_after_seconds =
        partial_stale_after_seconds.value_or(defaults.partial_stale_after_seconds);
    return report_to_py(sm::inspect_workspace_storage_health(input));
  });
}

// Casting by way of void (*)() avoids the compiler warning about unlike function types. The result
// is right only beside METH_VARARGS | METH_KEYWORDS, which makes Python pass three arguments; the
// template parameter refuses a function of another shape at compile time.
template <PyObject* (*Function)(PyObject*, PyObject*, PyObject*)>
PyCFunction as_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

}  // namespace

// Text signatures only: "--\n\n" with nothing after it leaves no docstring.
std::array<PyMethodDef, 5> storage_functions = {{
    {"gepa_inspect_run_storage", as_method<gepa_inspect_run_storage>(),
     METH_VARARGS | METH_KEYWORDS,
     "gepa_inspect_run_storage(run_dir, run_id=None, terminal=None)\n--\n\n"},
    {"gepa_inspect_run_storage_summary", as_method<gepa_inspect_run_storage_summary>(),
     METH_VARARGS | METH_KEYWORDS,
     "gepa_inspect_run_storage_summary(run_dir, run_id=None, terminal=None)\n--\n\n"},
    {"gepa_workspace_storage_health", as_method<gepa_workspace_storage_health>(),
     METH_VARARGS | METH_KEYWORDS,
     "gepa_workspace_storage_health(roots, run_warn_bytes=None, root_warn_bytes=None, "
     "stale_partial_warn_bytes=None, partial_stale_after_seconds=None)\n--\n\n"},
    {"gepa_compact_run_storage", as_method<gepa_compact_run_storage>(),
     METH_VARARGS | METH_KEYWORDS,
     "gepa_compact_run_storage(run_dir, run_id=None, profile=\"compact\", dry_run=True)\n--\n\n"},
    {"gepa_delete_run_storage", as_method<gepa_delete_run_storage>(),
     METH_VARARGS | METH_KEYWORDS, "gepa_delete_run_storage(run_dir, dry_run=True)\n--\n\n"},
}};

}  // namespace quarn_radizarari_py
