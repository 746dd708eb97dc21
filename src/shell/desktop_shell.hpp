// The desktop shell: a GTK 3 window "main" holding a WebKitGTK web view on the embedded
// server's page, a tray icon through libayatana-appindicator, the page's IPC bridge and the
// system clipboard and file dialog. The GTK loop runs on the main thread; every member may be
// called from any thread (work is carried to the loop). GTK and WebKit stay in the .cpp files
// (this one and src/shell/desktop/).
#pragma once
#include "shell/shell.hpp"

#include "core/runtime.hpp"

namespace varnica::shell {

class DesktopShell final : public Shell {
 public:
  struct Options {
    std::filesystem::path log_dir;
    RuntimeOptions runtime;
    // The window may be driven by a WebDriver client (WebKitWebDriver): tests only.
    bool automation = false;
  };
  // Opens the display; fails with the reason when GTK cannot initialise.
  static Result<std::unique_ptr<DesktopShell>> create(Options options);
  ~DesktopShell() override;

  void exit(int code) override;
  void post(std::function<void()> task) override;
  std::shared_ptr<Window> get_window(std::string_view label) const override;
  Result<void> set_tray(TrayModel tray) override;
  std::filesystem::path log_dir() const override { return log_dir_; }
  Result<void> emit(std::string_view event, std::string payload_json) override;
  Result<void> write_clipboard_image(std::uint32_t width, std::uint32_t height,
                                     std::vector<std::uint8_t> rgba) override;
  void pick_file(FileFilter filter, std::function<void(FileChoice)> done) override;
  void open_app_page(std::uint16_t port) override;
  std::string display_name(std::string_view window_label) override;
  std::shared_ptr<VideoSurface> video_surface() override;

  struct Impl;

 protected:
  int run_loop() override;

 private:
  explicit DesktopShell(Options options);
  std::filesystem::path log_dir_;
  std::unique_ptr<Impl> impl_;
};

// The desktop shell lives in a module of its own (kDesktopModuleName, beside the program),
// so that only a run with a window loads GTK and WebKit: load_desktop_shell loads it and
// calls its entry point, kDesktopShellEntry, a CreateDesktopShell that gives
// DesktopShell::create's outcome in `made`.
inline constexpr const char* kDesktopModuleName = "libvarnica_desktop.so";
inline constexpr const char* kDesktopShellEntry = "varnica_create_desktop_shell";
using CreateDesktopShell = void(const DesktopShell::Options& options,
                                Result<std::unique_ptr<Shell>>& made);

// The desktop shell from the module beside the running program; the reason when the module
// cannot be loaded or the shell not made.
Result<std::unique_ptr<Shell>> load_desktop_shell(DesktopShell::Options options);

}  // namespace varnica::shell
