/*
 * Shows the native file choosers and message boxes and passes the user's choice on through a
 * callback. Each dialog is shown without a nested loop: the function returns at once, and a
 * "response" handler later delivers the result and releases the dialog. What must outlive the
 * call, the callback or the page's responder, is therefore moved to the heap and deleted together
 * with the signal connection. File choosers share one runner, and those opened by the page also
 * share the conversion of a choice into an answer.
 */
#include "shell/desktop/window_impl.hpp"

#include "shell/commands/dialogs.hpp"

#include <cctype>
#include <filesystem>

namespace varnica::shell {

using namespace desktop;
using nlohmann::json;
namespace fs = std::filesystem;

namespace desktop {
namespace {

// Shows `dialog` without holding the loop and hands the chosen path (nothing on cancel) to
// `done`; the dialog is released after.
void run_chooser(GtkFileChooserNative* dialog, std::function<void(FileChoice)> done) {
  // Lives on the heap because the response arrives after this function has returned; the destroy
  // function given with the connection deletes it.
  auto* pending = new std::function<void(FileChoice)>(std::move(done));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto& finish = *static_cast<std::function<void(FileChoice)>*>(data);
        // Stays empty for a response other than accept, which is how a cancel is told apart from a
        // failure.
        std::optional<fs::path> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
          // GTK returns null when the selection has no local path, for example on some remote
          // locations.
          if (!path) {
            finish(FileChoice(Error::other("selected media is not a local filesystem path")));
            g_object_unref(d);
            return;
          }
          chosen = fs::path(path);
          g_free(path);
        }
        // Runs before the unref: releasing the dialog can end the connection and delete the
        // callback that `finish` refers to.
        finish(FileChoice(chosen));
        g_object_unref(d);
      }),
      pending,
      +[](gpointer data, GClosure*) { delete static_cast<std::function<void(FileChoice)>*>(data); },
      GConnectFlags{});
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// The page's answer for a chooser: the path, null on cancel, or the failure.
std::function<void(FileChoice)> path_answer(IpcResponder respond) {
  // Two tests are needed: the outer one finds a failure, the inner one a cancel, which is a
  // success with null.
  return [respond = std::move(respond)](FileChoice choice) {
    if (!choice) return respond(IpcAnswer::failure(choice.error().message));
    respond(*choice ? IpcAnswer::success((*choice)->string()) : IpcAnswer::success(nullptr));
  };
}

}  // namespace

// Makes each extension match in either case, since the filter's patterns are case-sensitive: "png"
// becomes "*.[pP][nN][gG]". A digit gives a harmless pair such as "[33]". Extensions come without
// their dot, which is added here.
void add_file_filter(GtkFileChooser* chooser, const std::string& name,
                     const std::vector<std::string>& extensions) {
  GtkFileFilter* f = gtk_file_filter_new();
  gtk_file_filter_set_name(f, name.c_str());
  for (const auto& ext : extensions) {
    std::string pattern = "*.";
    for (char c : ext)
      pattern += std::string("[") + static_cast<char>(std::tolower(c)) +
                 static_cast<char>(std::toupper(c)) + "]";
    gtk_file_filter_add_pattern(f, pattern.c_str());
  }
  // The chooser takes over the new filter's floating reference, so it is not released here.
  gtk_file_chooser_add_filter(chooser, f);
}

}  // namespace desktop

void DesktopShell::pick_file(FileFilter filter, std::function<void(FileChoice)> done) {
  // GTK may be used on the main thread alone, so the dialog is made inside this task. Filter and
  // callback are moved into it, as the caller's own may be gone by then; `mutable` lets the
  // callback be moved on.
  on_main([this, filter = std::move(filter), done = std::move(done)]() mutable {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, impl_->window, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    add_file_filter(GTK_FILE_CHOOSER(dialog), filter.name, filter.extensions);
    run_chooser(dialog, std::move(done));
  });
}

void DesktopShell::Impl::choose_to_open(const json& args, IpcResponder respond) {
  // Missing options become an empty object, which gives a file chooser with an empty title.
  const json options = args.value("options", json::object());
  const bool folder = options.value("directory", false);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.value("title", std::string()).c_str(), window,
      folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  run_chooser(dialog, path_answer(std::move(respond)));
}

void DesktopShell::Impl::choose_to_save(const json& args, IpcResponder respond) {
  // The arguments are checked before a dialog exists, so a refusal has nothing to release.
  const auto asked = commands::save_dialog(args);
  if (!asked) return respond(IpcAnswer::failure(asked.error().message));
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      asked->title.c_str(), window, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // GTK 3 does not ask before replacing a file unless told to.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!asked->default_path.empty()) {
    const fs::path start = asked->default_path;
    std::error_code ec;
    // The error-code form turns an unreadable or missing path into false instead of an exception.
    if (fs::is_directory(start, ec)) {
      gtk_file_chooser_set_current_folder(chooser, start.c_str());
    } else {
      // A path that is no folder is split: /data/out.txt opens /data with out.txt filled in. A
      // bare out.txt has no parent, so just the name is set. The file itself need not exist, as it
      // is only a suggested name.
      if (fs::is_directory(start.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, start.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, start.filename().c_str());
    }
  }
  for (const auto& [name, extensions] : asked->filters) add_file_filter(chooser, name, extensions);
  run_chooser(dialog, path_answer(std::move(respond)));
}

void DesktopShell::Impl::show_message(std::string_view command, const json& args,
                                      IpcResponder respond) {
  const auto asked = commands::message_dialog(command, args);
  if (!asked) return respond(IpcAnswer::failure(asked.error().message));
  // Error and warning take precedence; otherwise a cancel label makes the message a question, and
  // its absence makes it plain information.
  const GtkMessageType type = asked->kind == commands::DialogKind::Error     ? GTK_MESSAGE_ERROR
                              : asked->kind == commands::DialogKind::Warning ? GTK_MESSAGE_WARNING
                              : asked->cancel_label                          ? GTK_MESSAGE_QUESTION
                                                                             : GTK_MESSAGE_INFO;
  // The page's text is shown as it is: "%s", never markup or a format of its own.
  GtkWidget* dialog = gtk_message_dialog_new(
      window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", asked->message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), asked->title.c_str());
  // The stock buttons are switched off above because the labels come from the request; without a
  // cancel label there is a single button.
  if (asked->cancel_label)
    gtk_dialog_add_button(GTK_DIALOG(dialog), asked->cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), asked->ok_label.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // Any response but OK answers false, which covers both the cancel button and closing the window.
  // The answer is sent before the dialog is destroyed, because destroying it can drop the
  // connection and with it the responder.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        (*static_cast<IpcResponder*>(data))(IpcAnswer::success(response == GTK_RESPONSE_OK));
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      new IpcResponder(std::move(respond)),
      +[](gpointer data, GClosure*) { delete static_cast<IpcResponder*>(data); }, GConnectFlags{});
  gtk_widget_show_all(dialog);
}

}  // namespace varnica::shell
