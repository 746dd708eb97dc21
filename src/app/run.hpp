// The process entry: prepares the SVP snapshot root, assembles the shell (single instance,
// setup hook) and runs its event loop on the main thread until the program ends.
#pragma once

namespace varnica::app {

// Never returns: the process ends with the event loop's exit code (0 after SIGINT/SIGTERM),
// with 0 when the launch was handed to an instance already running, and with 1 on a fatal
// start-up error. Background work is not waited for; the databases are safe to leave.
[[noreturn]] void run_app(int argc, char** argv);

}  // namespace varnica::app
