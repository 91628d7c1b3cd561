#pragma once
// The tray icon (StatusNotifierItem through libayatana-appindicator3) with
// its menu. That library has no left click: its secondary activation (a
// middle click on most panels) stands in for it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace velmora::platform::tray {

struct MenuItem {
  std::string id;
  std::string text;
};

struct TraySpec {
  std::string id = "velmora";
  std::string tooltip = "Velmora";
  std::string icon_path;  // an image file (PNG) of the icon
  std::vector<MenuItem> items;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Called on the main thread with the id of the chosen item.
  virtual void on_menu(std::function<void(const std::string&)> handler) = 0;
};

class IndicatorTray final : public Tray {
 public:
  IndicatorTray() = default;
  ~IndicatorTray() override;
  // GTK must be initialised. False (with the reason) when the icon cannot be built.
  bool build(const TraySpec& spec, std::string* error);
  void on_menu(std::function<void(const std::string&)> handler) override { menu_handler_ = std::move(handler); }
  GtkWidget* menu() const { return menu_; }
  // The secondary activation runs the first item ("show"), in place of the
  // left click.
  GtkWidget* activation_item() const { return activate_item_; }

 private:
  struct Item {
    IndicatorTray* tray;
    std::string id;
  };
  void chosen(const std::string& id);
  void* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* activate_item_ = nullptr;
  std::vector<std::unique_ptr<Item>> items_;
  std::function<void(const std::string&)> menu_handler_;
};

class FakeTray final : public Tray {
 public:
  TraySpec spec;
  void on_menu(std::function<void(const std::string&)> h) override { menu = std::move(h); }
  std::function<void(const std::string&)> menu;
};

// Writes a square RGBA image as a PNG file (the tray wants a file).
bool write_icon_png(const std::string& path, const std::vector<unsigned char>& rgba, int side);

}  // namespace velmora::platform::tray
