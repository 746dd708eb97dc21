// Starts libvips once per process before the importer's first image operation. Safe to call
// from any thread, any number of times. Keeps <vips/vips8> out of the callers' headers.
#pragma once

namespace varnica::services::importer {

void ensure_vips_started();

}  // namespace varnica::services::importer
