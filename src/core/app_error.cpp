/*
 * Turns low-level errors into handler errors and renders them as an HTTP status or as prefixed
 * text. Both tables are indexed by the numeric value of the kind, so their order must match the
 * Kind enumerators one for one.
 */
#include "core/app_error.hpp"

#include <array>
#include <stdexcept>

namespace varnica {
namespace {

constexpr std::array<std::uint16_t, 8> kStatus = {404, 400, 401, 403, 429, 500, 503, 422};
constexpr std::array<const char*, 8> kPrefix = {
    "Not found: ",         "Bad request: ",    "Unauthorized: ",        "Forbidden: ",
    "Too many requests: ", "Internal error: ", "Service unavailable: ", "Unprocessable: ",
};

// Names the failing layer inside the message, and text() then puts the kind's prefix in front: a
// database error "locked" is logged as "Internal error: Database error: locked".
std::string cause_message(const Error& e) {
  switch (e.kind) {
    case ErrorKind::Database:
      return "Database error: " + e.message;
    case ErrorKind::Pool:
      return "Connection pool error: " + e.message;
    case ErrorKind::Io:
    case ErrorKind::Other:
      break;
  }
  return e.message;
}

}  // namespace

AppError::AppError(const Error& e)
    : kind_(Kind::Internal), message_(cause_message(e)), database_code_(e.code) {}

AppError AppError::from_hash_io(const std::string& io_error_text) {
  return internal("Hash error: " + io_error_text);
}

std::uint16_t AppError::status() const {
  return kStatus[static_cast<std::size_t>(kind_)];
}

std::string AppError::text() const {
  return kPrefix[static_cast<std::size_t>(kind_)] + message_;
}

std::string app_error_text(const AppError& e) {
  return e.text();
}

void throw_exception_from_error(const AppError& e, const boost::source_location&) {
  throw std::runtime_error(e.text());
}

}  // namespace varnica
