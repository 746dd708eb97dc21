// A reader of multipart/form-data bodies (RFC 7578) held whole in memory. Pure functions,
// safe on any thread.
#pragma once
#include "http/request.hpp"


#include <optional>
#include <string>
#include <vector>

namespace varnica::http {

struct FormPart {
  std::string name;                     // of Content-Disposition; may be empty
  std::optional<std::string> filename;  // present when the disposition names one
  std::string content;
};

// The boundary of a "multipart/form-data" content type, or nothing when the type is another
// or carries no boundary.
std::optional<std::string> multipart_boundary(const Request& request);

// The parts of the body in order; nothing when the body is not a complete form with
// this boundary (cut off, malformed). Then `failed_part`, when given, is set to the name of the
// part whose content could not be read, or to nothing when the failure lies between parts (a
// delimiter or a part's headers).
std::optional<std::vector<FormPart>> parse_form_data(
    std::string_view body, std::string_view boundary,
    std::optional<std::string>* failed_part = nullptr);

}  // namespace varnica::http
