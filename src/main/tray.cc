/*
 * Builds the tray's menu and its StatusNotifierItem icon. create_tray_menu makes three GTK items
 * that each carry their id as object data and share one heap-allocated handler owned by the menu.
 * Activating an item reads that id back and passes it to the handler. create_tray_icon encodes a
 * pixbuf as PNG, writes it into a per-user runtime folder restricted to its owner, and points a
 * new app indicator at that folder, where the icon is found by name.
 */
#include "main/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <memory>

#include "desktop/files.h"
#include "desktop/private_files.h"
#include "main/shell.h"

namespace tessel {
namespace {

// The PNG is saved under this name plus ".png" and the indicator asks for the same name, so both
// uses must match.
constexpr const char* kIconName = "com.novatrail.tessel-tray";

void on_item_activated(GtkMenuItem* item, gpointer data) {
  auto* on_item = static_cast<std::function<void(const std::string&)>*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tessel-id"));
  if (id != nullptr) (*on_item)(id);
}

GtkWidget* new_item(const TrayItem& item, std::function<void(const std::string&)>* on_item) {
  // A plain label: no mnemonic, no accelerator; items are enabled when made.
  GtkWidget* widget = gtk_menu_item_new_with_label(item.label);
  // GObject data keeps the pointer, not a copy, so item.id must outlive the widget; the cast only
  // fits the non-const slot.
  g_object_set_data(G_OBJECT(widget), "tessel-id", const_cast<char*>(item.id));
  g_signal_connect(widget, "activate", G_CALLBACK(on_item_activated), on_item);
  return widget;
}

}  // namespace

GtkMenu* create_tray_menu(std::function<void(const std::string& id)> on_item) {
  // The handler lives as long as the menu, which lives as long as the process.
  auto* handler = new std::function<void(const std::string&)>(std::move(on_item));
  GtkWidget* status = new_item(kTrayStatus, handler);
  GtkWidget* quit = new_item(kTrayQuit, handler);
  GtkWidget* revoke = new_item(kTrayRevoke, handler);
  GtkWidget* menu = gtk_menu_new();
  // Tying the handler to the menu's data frees it when the menu is finalised, not when an item is.
  g_object_set_data_full(G_OBJECT(menu), "tessel-handler", handler, [](gpointer data) {
    delete static_cast<std::function<void(const std::string&)>*>(data);
  });
  // The shown order is status, revoke, quit, unlike the creation order above.
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), status);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), revoke);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  return GTK_MENU(menu);
}

std::filesystem::path tray_icon_folder() {
  return std::filesystem::path(g_get_user_runtime_dir()) / kApplicationId / "icons";
}

Result<GObject*> create_tray_icon(GdkPixbuf* icon, const std::string& title, GtkMenu* menu) {
  gchar* png = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(icon, &png, &size, "png", &error, nullptr)) {
    Error failure{error != nullptr ? error->message : "cannot encode the tray icon"};
    g_clear_error(&error);
    return failure;
  }
  // Frees the encoded PNG on every return below.
  std::unique_ptr<gchar, decltype(&g_free)> bytes(png, &g_free);

  // A folder of this user's alone, inside the runtime folder.
  std::filesystem::path folder = tray_icon_folder();
  if (Status s = create_private_folders(folder); !s) return s.take_error();
  for (const std::filesystem::path& own : {folder.parent_path(), folder}) {
    if (Status s = restrict_to_owner(own); !s) return s.take_error();
  }
  if (Status s = replace_file(folder / (std::string(kIconName) + ".png"),
                              std::string_view(bytes.get(), size));
      !s) {
    return s.take_error();
  }

  AppIndicator* indicator =
      app_indicator_new(kApplicationId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return Error{"cannot create the tray icon"};
  app_indicator_set_icon_theme_path(indicator, folder.c_str());
  app_indicator_set_icon_full(indicator, kIconName, title.c_str());
  app_indicator_set_title(indicator, title.c_str());
  app_indicator_set_menu(indicator, menu);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return G_OBJECT(indicator);
}

}  // namespace tessel
