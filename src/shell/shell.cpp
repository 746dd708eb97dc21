/*
 * Runs the setup hook before the event loop and turns its failure into a log line, a stderr
 * message and exit code 1, without entering the loop.
 */
#include "shell/shell.hpp"

#include "core/runtime.hpp"
#include "core/log.hpp"

#include <cstdio>

namespace varnica::shell {

Shell::Shell(const RuntimeOptions& runtime_options)
    : runtime_(std::make_unique<Runtime>(runtime_options)) {}

Shell::~Shell() = default;

int Shell::run(const SetupHook& setup) {
  if (auto done = setup(*this); !done) {
    log_error("varnica_lib", done.error().message);
    std::fprintf(stderr, "error while running the application: %s\n", done.error().message.c_str());
    return 1;
  }
  return run_loop();
}

}  // namespace varnica::shell
