// The dispatcher of the program's own 37 IPC commands. It finds the command by its exact
// name, reads its arguments and either runs its body at once (on the calling thread, the
// shell's main thread) or moves the whole call into a task on the runtime's blocking pool.
// The bodies reach the values start-up registered with the shell (AppState, the quit flag,
// the start-up media slot, the native video state, the credential store).
#pragma once
#include "shell/ipc.hpp"

#include <string>
#include <string_view>

namespace varnica::shell {

class Shell;

// True when `name` is one of the program's commands; then `respond` gets exactly one answer,
// now or later from another thread. False (and `respond` untouched) for any other name.
bool dispatch_ipc_command(Shell& shell, std::string_view name, IpcPayload payload,
                          const IpcResponder& respond);

// The shell's answer for a name the dispatcher did not handle.
std::string command_not_found_text(std::string_view name);
// The shell's answer for a plug-in command outside the permission sets.
std::string command_not_allowed_text(std::string_view name);

}  // namespace varnica::shell
