// Starts libvips once per process before the importer's first image operation. Safe to call
// from any thread, any number of times. Keeps <vips/vips8> out of the callers' headers.
#pragma once
#include <string>
#include <string_view>

namespace varnica::services::importer {

void ensure_vips_started();

// The text of a libvips failure (a VError's what() or the error buffer) without the newline
// and spaces libvips ends it with. Clears libvips' error buffer, so the next failure's text
// does not begin with this one's.
std::string vips_failure_text(std::string_view text);

}  // namespace varnica::services::importer
