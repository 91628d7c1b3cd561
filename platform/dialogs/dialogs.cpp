#include "platform/dialogs/dialogs.hpp"

#include <gtk/gtk.h>

namespace velmora::platform::dialogs {

namespace {
std::optional<std::string> run(GtkFileChooserAction action, const std::string& title, const char* accept,
                               const std::string& suggested) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), nullptr, action, accept, "Annulla");
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    if (!suggested.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggested.c_str());
  }
  std::optional<std::string> out;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    if (name) {
      out = name;
      g_free(name);
    }
  }
  g_object_unref(chooser);
  return out;
}
}  // namespace

std::optional<std::string> NativeDialogs::pick_folder(const std::string& title) {
  return run(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, "Scegli", "");
}
std::optional<std::string> NativeDialogs::pick_open_file(const std::string& title) {
  return run(GTK_FILE_CHOOSER_ACTION_OPEN, title, "Apri", "");
}
std::optional<std::string> NativeDialogs::pick_save_file(const SaveRequest& r) {
  return run(GTK_FILE_CHOOSER_ACTION_SAVE, r.title, "Salva", r.suggested_name);
}

}  // namespace velmora::platform::dialogs
