/*
 * Checks how optimizer errors become Python exceptions and how Json values become Python objects.
 * One table of errors with the expected class and message feeds two tests: the first looks only at
 * the lookup and the text, the second raises each error and inspects what the interpreter holds. A
 * further test does the same for C++ exceptions thrown inside a guarded body. Raised exceptions
 * are fetched, which also clears them, so that each case starts with none pending. The conversion
 * tests compare object identity, exact type or repr text.
 */
#include "python/error_mapping.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/python_interpreter.hpp"

namespace {

namespace py = quarn_radizarari_py;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::error::IoSource;


// Owns one reference.
struct Ref {
  PyObject* object = nullptr;
  // Takes over the caller's reference without adding one, so it is only for new references.
  // Wrapping a borrowed result, such as that of PyTuple_GetItem, would drop a reference that
  // belongs to someone else.
  explicit Ref(PyObject* o) : object(o) {}
  // A copy would make two destructors drop the same reference.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // Null is accepted, because a failed API call, or a fetched exception without a traceback,
  // leaves nothing to release.
  ~Ref() { Py_XDECREF(object); }
  PyObject* get() const { return object; }
};

std::string str_of(PyObject* object) {
  Ref text(PyObject_Str(object));
  if (text.get() == nullptr) return "<str failed>";
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  // Copying by size rather than up to the first zero byte keeps text with embedded NULs whole.
  return std::string(data, static_cast<std::size_t>(size));
}

// Unlike str(), repr shows quotes and thus tells the text '1' from the number 1, which the
// conversion tests rely on.
std::string repr_of(PyObject* object) {
  Ref text(PyObject_Repr(object));
  if (text.get() == nullptr) return "<repr failed>";
  return PyUnicode_AsUTF8(text.get());
}

// Gives the bare class name without its module, or empty text if the attribute can't be read.
std::string class_name(PyObject* cls) {
  Ref name(PyObject_GetAttrString(cls, "__name__"));
  return name.get() ? PyUnicode_AsUTF8(name.get()) : "";
}

struct MappingCase {
  OptimizerError error;
  const char* class_name;
  const char* message;
};

// The classes are not one to one with the errors: config and already_running both expect
// ConfigError, and the two container errors share ContainerContractError. The message starts with
// the error's code, a colon and a space. Argument order and message order can differ, as in
// cache_corrupt, which takes the path first but prints the operation first.
std::vector<MappingCase> mapping_cases() {
  return {
      {OptimizerError::config("x"), "ConfigError", "quarn_optimizer_config_error: configuration error: x"},
      {OptimizerError::container("c"), "ContainerContractError",
       "quarn_optimizer_container_error: container error: c"},
      {OptimizerError::container_http_status("/rollout", 503, "busy"), "ContainerContractError",
       "quarn_optimizer_container_http_status: container request /rollout failed with status 503: busy"},
      {OptimizerError::proposer("p"), "ProposerError", "quarn_optimizer_proposer_error: proposer error: p"},
      {OptimizerError::cache_miss("ns", "k1"), "CacheMissError",
       "quarn_optimizer_cache_miss: cache miss namespace=ns key=k1"},
      {OptimizerError::cache_full("/c", 2, 1), "CacheFullError",
       "quarn_optimizer_cache_full: cache full path=/c size=2 max=1"},
      {OptimizerError::cache_corrupt("/c", "open", "bad"), "CacheCorruptError",
       "quarn_optimizer_cache_corrupt: cache corrupt operation=open path=/c: bad"},
      {OptimizerError::budget_exceeded("r", "max_rollouts", "3", "1"), "BudgetExceededError",
       "quarn_optimizer_budget_exceeded: budget exceeded run_id=r limit=max_rollouts requested=3 available=1"},
      {OptimizerError::cancelled("q"), "CancelledError",
       "quarn_optimizer_cancelled: optimizer run cancelled request_id=q"},
      {OptimizerError::already_running(99, "http://127.0.0.1:9", "/db", "i", nullptr), "ConfigError",
       "already_running: already running pid=99 service_url=http://127.0.0.1:9"},
      {OptimizerError::event_compare("line 2 differs"), "EventCompareError",
       "quarn_optimizer_event_compare_failed: event feed compare failed: line 2 differs"},
      {OptimizerError::failed("GEPA run r failed"), "RunFailedError",
       "quarn_optimizer_failed: optimizer run failed: GEPA run r failed"},
      {OptimizerError::invariant("i"), "InvariantError",
       "quarn_optimizer_invariant_error: optimizer invariant violated: i"},
      {OptimizerError::state_transition("a", "b", "t"), "StateTransitionError",
       "quarn_optimizer_state_transition_error: invalid optimizer state transition a -> b for trigger t"},
      {OptimizerError::io("/f", IoSource::other("gone")), "OptimizerIoError",
       "quarn_optimizer_io_error: io error at /f: gone"},
      {OptimizerError::disk_budget_exceeded("/o", 2, 1, "soft"), "OptimizerDiskBudgetError",
       "quarn_optimizer_disk_budget_exceeded: disk budget soft limit exceeded path=/o used_bytes=2 limit_bytes=1"},
      {OptimizerError::json("bad"), "OptimizerJsonError", "quarn_optimizer_json_error: json error: bad"},
      {OptimizerError::toml_decode({"bad", std::nullopt, "", {}}), "OptimizerTomlDecodeError",
       "quarn_optimizer_toml_decode_error: toml decode error: bad\n"},
      {OptimizerError::http("refused"), "OptimizerHttpError", "quarn_optimizer_http_error: http error: refused"},
      {OptimizerError::sqlite(5, "locked"), "RadizararIqliteError",
       "quarn_optimizer_sqlite_error: sqlite error: locked"},
  };
}

TEST(ErrorMapping, EveryKindHasItsClassAndCodePrefixedMessage) {
  const auto cases = mapping_cases();
  // A new error kind changes the count and fails here until the table gets a row for it.
  ASSERT_EQ(cases.size(), quarn_optimizer_platform::error::kErrorKindCount);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::size_t index = py::exception_class_index(c.error.kind());
    // This has to be an ASSERT, since the index is used on the class array below.
    ASSERT_LT(index, py::kExceptionClasses.size());
    EXPECT_NE(index, 0u) << "the base class is never raised";
    EXPECT_EQ(py::kExceptionClasses[index].name, c.class_name);
    EXPECT_EQ(py::exception_message(c.error), c.message);
  }
}

// The null result together with a pending exception is how a C API function reports failure, so a
// module function can return py_error's result directly.
TEST(ErrorMapping, PyErrorRaisesTheKindsClassWithOneMessageArgument) {
  for (const auto& c : mapping_cases()) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(py::py_error(c.error), nullptr);
    ASSERT_TRUE(PyErr_Occurred());
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // From here on no exception is pending, so the attribute lookups below run in a clean state.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref owned_type(type), owned_value(value), owned_traceback(traceback);

    // The comparison is by pointer: an except clause matches the class object and its bases, so a
    // second class of the same name would not be caught.
    EXPECT_EQ(type, py::exception_class(py::exception_class_index(c.error.kind())));
    EXPECT_EQ(class_name(type), c.class_name);
    // Each raised class must derive from the class at index 0 and from RuntimeError, so Python
    // callers can catch either one.
    EXPECT_TRUE(PyErr_GivenExceptionMatches(type, py::exception_class(0)));
    EXPECT_TRUE(PyErr_GivenExceptionMatches(type, PyExc_RuntimeError));
    EXPECT_EQ(str_of(value), c.message);
    Ref args(PyObject_GetAttrString(value, "args"));
    ASSERT_TRUE(PyTuple_Check(args.get()));
    // With exactly one argument, str() of the exception is that argument; with two it would print
    // a tuple.
    ASSERT_EQ(PyTuple_Size(args.get()), 1);
    // PyTuple_GetItem returns a borrowed reference, which is why it isn't wrapped in Ref.
    EXPECT_EQ(str_of(PyTuple_GetItem(args.get(), 0)), c.message);
  }
}

// A C++ exception must not unwind into the interpreter: a module function's
// body that throws raises the module's exception for what it stands for.
TEST(ErrorMapping, GuardedBodyThatThrowsRaisesTheModulesException) {
  struct Case {
    const char* name;
    std::function<PyObject*()> body;
    const char* class_name;
    const char* message;
  };
  // The first body only throws, so its return type must be written out; it would otherwise be
  // deduced as void. In the second, get<long>() throws on the string before PyLong_FromLong is
  // reached.
  const Case kCases[] = {
      {"out of memory", [] () -> PyObject* { throw std::bad_alloc(); }, "InvariantError",
       "quarn_optimizer_invariant_error: optimizer invariant violated: events_replay ran out of "
       "memory"},
      {"JSON type error",
       [] () -> PyObject* { return PyLong_FromLong(Json("text").get<long>()); },
       "OptimizerJsonError",
       "quarn_optimizer_json_error: json error: events_replay: [json.exception.type_error.302] "
       "type must be number, but is string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The name passed here turns up in both messages, telling which function failed.
    EXPECT_EQ(py::py_guarded("events_replay", c.body), nullptr);
    ASSERT_TRUE(PyErr_Occurred());
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref owned_type(type), owned_value(value), owned_traceback(traceback);
    EXPECT_EQ(class_name(type), c.class_name);
    EXPECT_EQ(str_of(value), c.message);
  }
  // A body that returns is answered as it is.
  Ref answered(py::py_guarded("events_replay", [] { return PyLong_FromLong(7); }));
  // PyLong_AsLong returns -1 on failure, so 7 shows that the body's object came through unchanged.
  EXPECT_EQ(PyLong_AsLong(answered.get()), 7);
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(ErrorMapping, ClassObjectsAreCreatedOnceAndQualified) {
  for (std::size_t index = 0; index < py::kExceptionClasses.size(); ++index) {
    PyObject* cls = py::exception_class(index);
    ASSERT_NE(cls, nullptr);
    // Asking twice must give the same object. The result is not wrapped in Ref because the test
    // treats it as borrowed.
    EXPECT_EQ(cls, py::exception_class(index));
    Ref module(PyObject_GetAttrString(cls, "__module__"));
    EXPECT_EQ(str_of(module.get()), "quarn_radizarari_py");
    EXPECT_EQ(class_name(cls), py::kExceptionClasses[index].name);
    // The qualified name is the module, a dot and the bare name, for example
    // quarn_radizarari_py.ConfigError.
    EXPECT_EQ(py::kExceptionClasses[index].qualified,
              "quarn_radizarari_py." + std::string(py::kExceptionClasses[index].name));
  }
}

TEST(ValueToPy, ConvertsIntegersExactlyAcrossTheSignedAndUnsignedRanges) {
  struct Case {
    Json value;
    const char* repr;
  };
  // The first two rows straddle 2**63. 9223372036854775808 fits only the unsigned type; read as
  // signed it would come out as -9223372036854775808, and a detour through double would lose
  // digits of the largest value.
  const Case cases[] = {
      {Json(std::uint64_t{9223372036854775807ULL}), "9223372036854775807"},
      {Json(std::uint64_t{9223372036854775808ULL}), "9223372036854775808"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Json(0), "0"},
      {Json(-1), "-1"},
  };
  for (const auto& c : cases) {
    Ref object(py::value_to_py(c.value));
    ASSERT_NE(object.get(), nullptr);
    // The exact check also refuses bool, which is a subclass of int.
    EXPECT_TRUE(PyLong_CheckExact(object.get()));
    EXPECT_EQ(repr_of(object.get()), c.repr);
  }
}

TEST(ValueToPy, ConvertsScalarsToPlainObjects) {
  // None, True and False are single objects, so pointers are compared. Ref still drops a reference
  // to each, so the converter has to return a new one even for these.
  Ref none(py::value_to_py(nullptr));
  EXPECT_EQ(none.get(), Py_None);
  Ref yes(py::value_to_py(true));
  EXPECT_EQ(yes.get(), Py_True);
  Ref no(py::value_to_py(false));
  EXPECT_EQ(no.get(), Py_False);
  Ref real(py::value_to_py(1.0));
  // A whole-numbered float must stay a float: its repr is 1.0, not 1.
  EXPECT_TRUE(PyFloat_CheckExact(real.get()));
  EXPECT_EQ(repr_of(real.get()), "1.0");
  // The two bytes C3 A9 are the UTF-8 form of one character, which repr prints unescaped.
  Ref text(py::value_to_py("h\xC3\xA9"));
  EXPECT_TRUE(PyUnicode_CheckExact(text.get()));
  EXPECT_EQ(repr_of(text.get()), "'h\xC3\xA9'");
}

TEST(ValueToPy, DictsIterateInBytewiseKeyOrderAndListsKeepOrder) {
  const Json value = Json::parse(R"({"b":[3,{"z":1,"y":2}],"a":{},"B":[]})");
  Ref object(py::value_to_py(value));
  ASSERT_NE(object.get(), nullptr);
  ASSERT_TRUE(PyDict_CheckExact(object.get()));
  // A Python dict prints in insertion order, so this shows the order in which keys were added. 'B'
  // is byte 0x42 and comes before 'a' at 0x61; the nested z and y are sorted too, while the list
  // keeps 3 first.
  EXPECT_EQ(repr_of(object.get()), "{'B': [], 'a': {}, 'b': [3, {'y': 2, 'z': 1}]}");
}

TEST(ValueToPy, BuildsNewContainersEachTime) {
  const Json value = Json::parse(R"([{"k":[1]}])");
  Ref first(py::value_to_py(value));
  Ref second(py::value_to_py(value));
  ASSERT_NE(first.get(), nullptr);
  ASSERT_NE(second.get(), nullptr);
  EXPECT_NE(first.get(), second.get());
  // The inner dicts must differ as well as the outer lists, so that changing one result can't
  // alter the other.
  EXPECT_NE(PyList_GetItem(first.get(), 0), PyList_GetItem(second.get(), 0));
  // The comparison returns -1 on error, so it is checked against 1 rather than for being nonzero.
  EXPECT_EQ(PyObject_RichCompareBool(first.get(), second.get(), Py_EQ), 1);
}

}  // namespace
