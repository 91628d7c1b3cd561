/*
 * Asks the user for a folder or file through GTK and returns the chosen path, or nothing on
 * cancel. The native pickers differ only in the settings they hand to one shared run, which blocks
 * until the dialog closes. For callers on other threads, the second set of pickers posts the
 * request to the main thread and waits on a future.
 */
#include "platform/dialogs/dialogs.hpp"

#include <gtk/gtk.h>

#include <future>

namespace velmora::platform::dialogs {

namespace {

// The title refers into the caller's request, so a value of this type must not outlive it. An
// empty suggested or start leaves the chooser's own setting alone.
struct Native {
  GtkFileChooserAction action;
  const std::string& title;
  const char* accept;
  std::string suggested;
  std::string start;
  std::optional<FileFilter> filter;
};

std::optional<std::string> run(const Native& n) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(n.title.c_str(), nullptr, n.action, n.accept, "Annulla");
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  if (n.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!n.suggested.empty()) gtk_file_chooser_set_current_name(fc, n.suggested.c_str());
  }
  if (!n.start.empty()) gtk_file_chooser_set_current_folder(fc, n.start.c_str());
  if (n.filter) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, n.filter->name.c_str());
    // The extension comes without its dot: "zip" gives the pattern "*.zip".
    gtk_file_filter_add_pattern(f, ("*." + n.filter->extension).c_str());
    gtk_file_chooser_add_filter(fc, f);  // the chooser takes the reference
  }
  std::optional<std::string> out;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    // Null when the choice has no local path, which then ends like a cancel; otherwise the string
    // is ours to free once copied.
    char* name = gtk_file_chooser_get_filename(fc);
    if (name) {
      out = name;
      g_free(name);
    }
  }
  g_object_unref(chooser);
  return out;
}

}  // namespace

std::optional<std::string> NativeDialogs::pick_folder(const FolderRequest& r) {
  return run({GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, r.title, "Scegli", "", r.start_folder, std::nullopt});
}
std::optional<std::string> NativeDialogs::pick_open_file(const OpenRequest& r) {
  return run({GTK_FILE_CHOOSER_ACTION_OPEN, r.title, "Apri", "", "", r.filter});
}
std::optional<std::string> NativeDialogs::pick_save_file(const SaveRequest& r) {
  return run({GTK_FILE_CHOOSER_ACTION_SAVE, r.title, "Salva", r.suggested_name, "", r.filter});
}

std::optional<std::string> OnMainDialogs::on_main(std::function<std::optional<std::string>(Dialogs&)> ask) {
  // The promise belongs to the posted function alone: dropped unrun, it
  // breaks, and the wait below ends as a cancel.
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  // Taken before the move below, which leaves answer null.
  auto result = answer->get_future();
  // std::function needs a copyable callable, hence the promise behind a shared_ptr.
  post_([answer = std::move(answer), inner = inner_, ask = std::move(ask)]() mutable {
    answer->set_value(ask(*inner));
  });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

std::optional<std::string> OnMainDialogs::pick_folder(const FolderRequest& r) {
  return on_main([r](Dialogs& d) { return d.pick_folder(r); });
}
std::optional<std::string> OnMainDialogs::pick_open_file(const OpenRequest& r) {
  return on_main([r](Dialogs& d) { return d.pick_open_file(r); });
}
std::optional<std::string> OnMainDialogs::pick_save_file(const SaveRequest& r) {
  return on_main([r](Dialogs& d) { return d.pick_save_file(r); });
}

}  // namespace velmora::platform::dialogs
