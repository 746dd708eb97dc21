/*
 * Throws std::runtime_error with the message alone, dropping kind and code.
 */
#include "core/result.hpp"

#include <stdexcept>

namespace varnica {

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message);
}

}  // namespace varnica
