#pragma once

#include <optional>
#include <utility>
#include <variant>

namespace platform {

// A failure as the file and console services report it: the DOS number that the upgrade
// reports, and beside it the system's own code for the call that failed (errno; on Windows, the
// thread's last error), which duradud-show gives in the system's words, and the call's name. A
// refusal that the program makes on its own under DOS's rules, no call having failed, has no
// system code and no call.
struct DosError {
  int number;
  int system_code = 0;
  const char* call = nullptr;
};

// A value or the error that prevented it. Asking a value for its error, or an error for its
// value, is a bug in the caller: the program stops there at once rather than go on with
// garbage (no exceptions, which the programs do without).
template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(E error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool is_error() const { return std::holds_alternative<E>(state_); }
  const E& error() const { return *present(std::get_if<E>(&state_)); }
  T release_value() { return std::move(*present(std::get_if<T>(&state_))); }
  // The value, or fallback in place of the error.
  T value_or(T fallback) { return is_error() ? std::move(fallback) : release_value(); }

 private:
  template <typename Alternative>
  static Alternative* present(Alternative* alternative) {
    if (alternative == nullptr) {
      __builtin_trap();
    }
    return alternative;
  }

  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool is_error() const { return error_.has_value(); }
  const E& error() const {
    if (!error_) {
      __builtin_trap();
    }
    return *error_;
  }
  void release_value() const {
    if (error_) {
      __builtin_trap();
    }
  }

 private:
  std::optional<E> error_;
};

template <typename T>
using ErrorOr = Result<T, DosError>;

}  // namespace platform

// Evaluates to the value of expression, or returns its error from the calling function.
#define TRY(expression)          \
  ({                             \
    auto _result = (expression); \
    if (_result.is_error()) {    \
      return _result.error();    \
    }                            \
    _result.release_value();     \
  })
