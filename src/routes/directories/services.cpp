/*
 * Builds the internal error that names a collaborator which cannot be reached.
 */
#include "routes/directories/services.hpp"

namespace varnica::routes::directories {

AppError service_unavailable_error(std::string_view what) {
  return AppError::internal(std::string(what) + " is not available");
}

}  // namespace varnica::routes::directories
