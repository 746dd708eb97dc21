#include "services/importer/vips_runtime.hpp"

#include <vips/vips.h>

#include <mutex>

namespace varnica::services::importer {

void ensure_vips_started() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)vips_init("varnica");
    // Every file is opened once; a cache would only hold open files (which blocks their
    // deletion on some file systems) and memory.
    vips_cache_set_max(0);
    // The loaders and savers libvips marks untrusted (ImageMagick, SVG, PDF, FITS, ...) parse
    // formats the library never imports, and any load that sniffs the content would reach
    // them: blocked for the whole process. BMP has no decoder but ImageMagick's, so its file
    // loader and saver stay open; the loader is only ever given a file whose header our own
    // reader found to be a BMP.
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoadMagickFile", FALSE);
    vips_operation_block_set("VipsForeignSaveMagickFile", FALSE);
  });
}

std::string vips_failure_text(std::string_view text) {
  std::string out(text);
  vips_error_clear();
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace varnica::services::importer
