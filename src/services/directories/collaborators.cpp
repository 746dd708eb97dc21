/*
 * Words the error for an absent collaborator, as in "The task queue is not available".
 */
#include "services/directories/collaborators.hpp"

namespace varnica::services::directories {

AppError service_unavailable_error(std::string_view what) {
  return AppError::internal(std::string(what) + " is not available");
}

}  // namespace varnica::services::directories
