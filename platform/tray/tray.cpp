/*
 * Shows a tray icon with a menu through Ayatana AppIndicator, and writes icons as PNG files. build
 * makes one GTK menu item per entry of the spec and ties it to an Item holding the tray and the
 * entry's id. Choosing an entry goes through that Item to chosen, which calls menu_handler_ if one
 * is set.
 */
#include "platform/tray/tray.hpp"

#include <sys/stat.h>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace velmora::platform::tray {

void IndicatorTray::chosen(const std::string& id) {
  if (menu_handler_) menu_handler_(id);
}

IndicatorTray::~IndicatorTray() {
  if (indicator_) g_object_unref(indicator_);
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

bool IndicatorTray::build(const TraySpec& spec, std::string* error) {
  AppIndicator* ind = app_indicator_new(spec.id.c_str(), spec.icon_path.empty() ? "drive-harddisk" : spec.icon_path.c_str(),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!ind) {
    if (error) *error = "icona della barra di sistema non creata";
    return false;
  }
  indicator_ = ind;
  app_indicator_set_title(ind, spec.tooltip.c_str());
  menu_ = gtk_menu_new();
  // Turns the new menu's floating reference into one we own, which the destructor gives back.
  g_object_ref_sink(menu_);
  for (const auto& item : spec.items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    // GTK keeps the bare pointer to this Item, so each is allocated on its own and stays put when
    // items_ grows.
    items_.push_back(std::make_unique<Item>(Item{this, item.id}));
    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                       auto* it = static_cast<Item*>(data);
                       it->tray->chosen(it->id);
                     }),
                     items_.back().get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), mi);
    gtk_widget_show(mi);
    // The first entry also answers the indicator's secondary activation, usually a middle click.
    if (!activate_item_) activate_item_ = mi;
  }
  app_indicator_set_menu(ind, GTK_MENU(menu_));
  if (activate_item_) app_indicator_set_secondary_activate_target(ind, activate_item_);
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  return true;
}

bool write_icon_png(const std::string& path, const std::vector<unsigned char>& rgba, int side) {
  // Four bytes per pixel: a side of 22 needs exactly 1936 bytes.
  if (side <= 0 || rgba.size() != static_cast<std::size_t>(side) * side * 4) return false;
  // The pixbuf borrows the pixels without copying or freeing them, so rgba must outlive pb.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4,
                                           nullptr, nullptr);
  GError* err = nullptr;
  bool ok = gdk_pixbuf_save(pb, path.c_str(), "png", &err, nullptr);
  if (err) g_error_free(err);
  // The user's alone, as every file the program writes (the folder is too).
  if (ok) ::chmod(path.c_str(), 0600);
  g_object_unref(pb);
  return ok;
}

}  // namespace velmora::platform::tray
