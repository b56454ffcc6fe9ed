#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn_radizarari_py {

// The argument rules of every module function:
// - every parameter may be given by position or by keyword; a missing
//   required argument, an unknown keyword or too many arguments raise the
//   interpreter's own TypeError;
// - a text must be a `str` (a path object or `bytes` is refused);
// - only parameters whose default is None accept None;
// - a bool must be a `bool` (an `int` is refused);
// - an integer must be an `int` or an index object (a `float` is refused) and
//   within its type's range, else the interpreter's OverflowError;
// - a refused value's TypeError names the function and the argument.
// Arguments are all converted, in parameter order, before the function does
// anything.
//
// Usage:
//   static constexpr std::array<const char*, 2> kNames = {"run_dir", "dry_run"};
//   Arguments<2> arguments;
//   if (!arguments.parse(args, kwargs, "O|O:gepa_delete_run_storage", kNames)) return nullptr;
//   std::string run_dir;
//   bool dry_run = true;
//   if (!convert_text(arguments[0], run_dir) || !convert_bool(arguments[1], dry_run)) {
//     return nullptr;
//   }

// One argument of one call: `value` is borrowed, null when it was not given.
struct Argument {
  const char* function = "";
  const char* name = "";
  PyObject* value = nullptr;

  bool given() const { return value != nullptr; }
};

// The raw argument objects of a call with N parameters.
template <std::size_t N>
class Arguments {
 public:
  // `format` is "O" per parameter with "|" before the first optional one,
  // then ":" and the function's name, as PyArg_ParseTupleAndKeywords reads it.
  // False with the interpreter's TypeError set.
  bool parse(PyObject* args, PyObject* kwargs, const char* format,
             const std::array<const char*, N>& names) {
    function_ = format;
    for (const char* at = format; *at != '\0'; ++at) {
      if (*at == ':') function_ = at + 1;
    }
    for (std::size_t index = 0; index < N; ++index) keywords_[index] = names[index];
    keywords_[N] = nullptr;
    return parse_into(args, kwargs, format, std::make_index_sequence<N>());
  }

  Argument operator[](std::size_t index) const {
    return Argument{function_, keywords_[index], values_[index]};
  }

 private:
  template <std::size_t... I>
  bool parse_into(PyObject* args, PyObject* kwargs, const char* format,
                  std::index_sequence<I...>) {
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords_.data()),
                                       &values_[I]...) != 0;
  }

  const char* function_ = "";
  std::array<const char*, N + 1> keywords_{};
  std::array<PyObject*, N> values_{};
};

// Each converter leaves `out` as it is when the argument was not given (so
// `out` holds the default), and returns false with a Python exception set
// when the value is refused.

bool convert_text(const Argument& argument, std::string& out);
// None or not given leaves std::nullopt.
bool convert_optional_text(const Argument& argument, std::optional<std::string>& out);
bool convert_bool(const Argument& argument, bool& out);
bool convert_optional_bool(const Argument& argument, std::optional<bool>& out);
bool convert_uint64(const Argument& argument, std::uint64_t& out);
bool convert_optional_uint64(const Argument& argument, std::optional<std::uint64_t>& out);
bool convert_int64(const Argument& argument, std::int64_t& out);
// A float or an int.
bool convert_double(const Argument& argument, double& out);
bool convert_optional_int64(const Argument& argument, std::optional<std::int64_t>& out);
// A sequence (list, tuple, ...) of `str`; a single `str` or `bytes` is refused.
bool convert_text_sequence(const Argument& argument, std::vector<std::string>& out);

}  // namespace quarn_radizarari_py
