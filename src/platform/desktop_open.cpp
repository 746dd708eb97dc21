#include "platform/desktop_open.hpp"

#include "platform/process.hpp"

#include <fmt/format.h>

#include <thread>

namespace varnica::platform {
namespace {

// The file manager gets this long to answer before the folder is opened instead.
constexpr std::chrono::seconds kFileManagerLimit{5};

}  // namespace

Result<void> open_with_desktop(const std::string& address) {
  auto started = Process::spawn("xdg-open", {address}, {});
  if (!started) return started.error();
  // Reaped on a thread of its own: the caller does not wait, and no zombie is left.
  std::thread([process = std::move(*started)]() mutable { process.wait(); }).detach();
  return ok();
}

std::string file_uri(const std::filesystem::path& path) {
  std::string out = "file://";
  for (unsigned char c : path.native()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<void> show_file_in_file_manager(const std::filesystem::path& file) {
  ProcessOptions options;
  options.time_limit = kFileManagerLimit;
  auto shown =
      run_process("dbus-send",
                  {"--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                   "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                   "array:string:" + file_uri(file), "string:"},
                  options);
  if (shown && shown->succeeded()) return ok();
  return open_with_desktop(file.parent_path().string());
}

}  // namespace varnica::platform
