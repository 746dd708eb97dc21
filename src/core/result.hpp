// The result type of every fallible function: a value or an error, never an exception.
// `Error` is the low-level failure (I/O, database, pool, other); `AppError` (app_error.hpp)
// is what HTTP handlers return, and converts from `Error` implicitly.
#pragma once
#include <boost/system/result.hpp>

#include <string>
#include <utility>

namespace varnica {

enum class ErrorKind { Io, Database, Pool, Other };

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  int code = 0;  // the SQLite extended result code of a database error, else 0

  static Error io(std::string m) { return {ErrorKind::Io, std::move(m), 0}; }
  static Error database(std::string m, int code = 0) {
    return {ErrorKind::Database, std::move(m), code};
  }
  static Error pool(std::string m) { return {ErrorKind::Pool, std::move(m), 0}; }
  static Error other(std::string m) { return {ErrorKind::Other, std::move(m), 0}; }
};

// Called by boost::system::result::value() on an error; we never rely on it,
// but it must exist for a custom error type.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T, class E = Error>
using Result = boost::system::result<T, E>;

// The success value of a Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace varnica

// Evaluates a Result; on error returns the error from the enclosing function (converted to
// its error type), else yields the value. Uses a GNU statement expression.
#define VARNICA_TRY(expr)                                      \
  ({                                                           \
    auto&& varnica_try_result_ = (expr);                       \
    if (!varnica_try_result_) return varnica_try_result_.error(); \
    std::move(*varnica_try_result_);                           \
  })

// As VARNICA_TRY for a Result<void>.
#define VARNICA_TRY_VOID(expr)                                 \
  do {                                                         \
    auto&& varnica_try_result_ = (expr);                       \
    if (!varnica_try_result_) return varnica_try_result_.error(); \
  } while (0)
