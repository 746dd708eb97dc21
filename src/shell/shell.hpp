// The desktop shell interface: what the program asks of the thing that owns the main thread
// (the event loop, windows, tray, registered states, the asset scope and the asynchronous
// runtime). Two shells implement it: the headless shell and the desktop shell.
// run() is called once on the main thread; the other members may be called from any thread.
#pragma once
#include "core/result.hpp"
#include "shell/asset_scope.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace varnica {
class Runtime;
struct RuntimeOptions;
}  // namespace varnica

namespace varnica::shell {

inline constexpr std::string_view kMainWindowLabel = "main";

// A window of the shell. Its operations may be called from any thread; the shell carries
// them to its event loop. A failure is reported, never thrown.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> set_focus() = 0;
  // Runs `script` in the window's page; the script's own result is not awaited.
  virtual Result<void> eval(std::string script) = 0;
  // Keeps the window's size, position and maximized state for the next start.
  virtual Result<void> save_state() = 0;
};

// A native child window over the page that a video player draws into. Main thread only.
class VideoSurface {
 public:
  virtual ~VideoSurface() = default;
  // Shows the surface and gives its X window id. Until placed, it covers the whole page.
  virtual Result<std::uint64_t> show() = 0;
  // Puts the surface at that rectangle of the page (CSS pixels), shown or hidden.
  virtual void place(int x, int y, int width, int height, bool visible) = 0;
  virtual void hide() = 0;
};

// What the program is told about the shell's life: a window asking to close, and the event
// loop asked to end without a code (SIGINT, SIGTERM, the last window gone). Each returns true
// to refuse (the window stays, the loop goes on). Called on the main thread.
struct ShellHandlers {
  std::function<bool(Window& window)> close_requested;
  std::function<bool()> exit_requested;
};

// One filter of the open-file dialog.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};
// The dialog's outcome: a chosen path, nothing for a cancel, or an error text.
using FileChoice = Result<std::optional<std::filesystem::path>>;

// Set by the orderly shutdown; while it is set, closing the main window ends the program
// instead of hiding it. Registered with the shell as a state.
struct QuitFlag {
  std::atomic<bool> value{false};
};

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string label;
  bool enabled = true;
  bool is_separator() const { return id.empty(); }
};

struct TrayModel {
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  // Called on the main thread with the id of a chosen item; may be empty.
  std::function<void(std::string_view item_id)> on_menu_item;
};

// The hook the shell runs once, on the main thread, before its event loop; an error ends the
// process (the shell reports the text and exits with code 1).
class Shell;
using SetupHook = std::function<Result<void>(Shell&)>;

class Shell {
 public:
  virtual ~Shell();

  // Runs `setup`, then the event loop until exit() is asked for or SIGINT/SIGTERM arrives.
  // Returns the exit code (0 for a signal).
  int run(const SetupHook& setup);
  // Ends the event loop with `code`. Any thread.
  virtual void exit(int code) = 0;
  // Runs `task` on the main thread, in order. Any thread.
  virtual void post(std::function<void()> task) = 0;

  // The window of that label as declared when the shell was made, or nothing.
  virtual std::shared_ptr<Window> get_window(std::string_view label) const = 0;
  // Builds the tray icon and its menu; replaces an earlier one.
  virtual Result<void> set_tray(TrayModel tray) = 0;
  // The folder the shell keeps the application's log files in.
  virtual std::filesystem::path log_dir() const = 0;
  // Sends a window event with a JSON payload to every page. Any thread.
  virtual Result<void> emit(std::string_view event, std::string payload_json) = 0;
  // Puts an 8-bit RGBA picture (rows top to bottom) on the system clipboard. Any thread; waits
  // until the clipboard holds it.
  virtual Result<void> write_clipboard_image(std::uint32_t width, std::uint32_t height,
                                             std::vector<std::uint8_t> rgba) = 0;
  // Shows the open-file dialog for one file; `done` gets the outcome on the main thread.
  virtual void pick_file(FileFilter filter, std::function<void(FileChoice)> done) = 0;
  // The embedded server listens on `port`: the window's page moves from its start-up page to
  // the server's own. Any thread. A shell without a page has nothing to do (and a start-up job
  // may still call this while such a shell is being destroyed).
  virtual void open_app_page(std::uint16_t /*port*/) {}
  // The system's name of the display that shows the window of that label; empty when there is
  // no such window or display, or the shell cannot tell. Any thread.
  virtual std::string display_name(std::string_view /*window_label*/) { return {}; }
  // The window's surface for a native video player, or nothing when the shell has none.
  virtual std::shared_ptr<VideoSurface> video_surface() { return nullptr; }

  // Set before run(); the handlers see the shell's requests from then on.
  void set_handlers(ShellHandlers handlers) { handlers_ = std::move(handlers); }

  AssetScope& asset_scope() { return *asset_scope_; }
  std::shared_ptr<AssetScope> shared_asset_scope() { return asset_scope_; }
  Runtime& runtime() { return *runtime_; }

  // Registered states, one per type: manage() gives false (and keeps the first) when a state of
  // that type is already registered; state() gives nothing when none is.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(states_mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(states_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 protected:
  explicit Shell(const RuntimeOptions& runtime_options);
  // The event loop proper; returns the exit code.
  virtual int run_loop() = 0;
  // For the shells: true when the program refuses a window's close or the loop's exit.
  bool refuse_close(Window& window) const {
    return handlers_.close_requested && handlers_.close_requested(window);
  }
  bool refuse_exit() const { return handlers_.exit_requested && handlers_.exit_requested(); }

 private:
  std::unique_ptr<Runtime> runtime_;
  ShellHandlers handlers_;
  std::shared_ptr<AssetScope> asset_scope_ = std::make_shared<AssetScope>();
  mutable std::mutex states_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace varnica::shell
