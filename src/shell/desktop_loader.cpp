/*
 * Finds the desktop module in the running program's own folder, loads it and has its entry point
 * make the shell; a step that fails returns its reason.
 */
#include "shell/desktop_shell.hpp"

#include <dlfcn.h>

namespace varnica::shell {

Result<std::unique_ptr<Shell>> load_desktop_shell(DesktopShell::Options options) {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::other("Cannot find the desktop shell: " + ec.message());
  const auto module = program.parent_path() / kDesktopModuleName;
  // Never closed: the shell's code runs until the process ends.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW binds the functions here, so an unresolved one ends in this error, not at a later
  // call.
  if (!handle) return Error::other(std::string("Cannot load the desktop shell: ") + ::dlerror());
  auto* create = reinterpret_cast<CreateDesktopShell*>(::dlsym(handle, kDesktopShellEntry));
  if (!create) return Error::other(std::string("Cannot load the desktop shell: ") + ::dlerror());
  // Stands as the outcome unless the entry point assigns `made`.
  Result<std::unique_ptr<Shell>> made = Error::other("The desktop shell was not made");
  create(options, made);
  return made;
}

}  // namespace varnica::shell
