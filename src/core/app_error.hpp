// AppError: the one error of HTTP handlers and of the services that share their code.
// Eight kinds, each with a message; `text()` is its logged form, `status()` its HTTP status.
// A low-level `Error` converts implicitly (database, pool and I/O causes get their prefixes).
#pragma once
#include "core/result.hpp"

#include <cstdint>
#include <string>

namespace varnica {

class AppError {
 public:
  enum class Kind : std::uint8_t {
    NotFound,
    BadRequest,
    Unauthorized,
    Forbidden,
    TooManyRequests,
    Internal,
    ServiceUnavailable,
    Unprocessable,
  };

  AppError() = default;  // an empty Internal error; needed by the result type
  AppError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  // Database errors become Internal "Database error: ...", pool errors Internal
  // "Connection pool error: ...", anything else Internal with its own text.
  AppError(const Error& e);  // NOLINT(google-explicit-constructor): propagation must be silent

  static AppError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static AppError bad_request(std::string m) { return {Kind::BadRequest, std::move(m)}; }
  static AppError unauthorized(std::string m) { return {Kind::Unauthorized, std::move(m)}; }
  static AppError forbidden(std::string m) { return {Kind::Forbidden, std::move(m)}; }
  static AppError too_many_requests(std::string m) { return {Kind::TooManyRequests, std::move(m)}; }
  static AppError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  static AppError service_unavailable(std::string m) {
    return {Kind::ServiceUnavailable, std::move(m)};
  }
  // 422: the request is well formed, but what it names cannot be processed.
  static AppError unprocessable(std::string m) { return {Kind::Unprocessable, std::move(m)}; }
  // Internal with "Hash error: " before the I/O failure's text.
  static AppError from_hash_io(const std::string& io_error_text);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The SQLite result code of the database failure behind this error, else 0.
  int database_code() const { return database_code_; }
  std::uint16_t status() const;
  // The prefix of the kind followed by the message, e.g. "Not found: Directory not found".
  std::string text() const;

 private:
  Kind kind_ = Kind::Internal;
  std::string message_;
  int database_code_ = 0;
};

// The logged form of an error (same as e.text()).
std::string app_error_text(const AppError& e);

[[noreturn]] void throw_exception_from_error(const AppError& e, const boost::source_location& loc);

template <class T>
using AppResult = boost::system::result<T, AppError>;

}  // namespace varnica
