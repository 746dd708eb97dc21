#include "core/log.hpp"

int main() {
  varnica::log_info("varnica_lib", "[Startup] Varnica " VARNICA_VERSION);
  return 0;
}
