// The tray icon: a StatusNotifierItem (libayatana-appindicator), the tray of
// current Linux desktops, with its menu exported over D-Bus.
#ifndef TESSEL_MAIN_TRAY_H_
#define TESSEL_MAIN_TRAY_H_

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <string>

#include "desktop/result.h"

namespace tessel {

// The menu with the three items in the order status, revoke, quit; choosing
// one calls `on_item` with its id.
GtkMenu* create_tray_menu(std::function<void(const std::string& id)> on_item);

// Writes `icon` as a PNG into the user's private runtime folder (the tray
// host reads icons by name from a folder) and registers the tray icon with
// that icon, `title` and `menu`.
Result<GObject*> create_tray_icon(GdkPixbuf* icon, const std::string& title, GtkMenu* menu);

// The folder that holds the tray's icon file.
std::filesystem::path tray_icon_folder();

}  // namespace tessel

#endif  // TESSEL_MAIN_TRAY_H_
