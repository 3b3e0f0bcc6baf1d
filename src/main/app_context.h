// The agent program's description of itself: identity, its one window "main"
// and that window's page, built once at start and read-only afterwards.
#ifndef TESSEL_MAIN_APP_CONTEXT_H_
#define TESSEL_MAIN_APP_CONTEXT_H_

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <string>
#include <vector>

#include "main/page_assets.h"
#include "main/semantic_version.h"

namespace tessel {

struct AppIdentity {
  std::string product_name;  // "Novatrail Agent"
  std::string version_text;  // "0.2.5", the text the bridge announces too
  SemanticVersion version;   // version_text, parsed
  std::string identifier;    // "com.novatrail.tessel"
  std::string package_name;  // "novatrail-tessel-agent"
};

// The settings of the window "main". Those without a counterpart in GTK or
// WebKitGTK are kept for completeness and say so.
struct WindowSettings {
  std::string label;  // "main", the window's widget name
  std::string url;    // the page's address on the local origin
  std::string title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  bool centered = false;  // no position given: the window manager places it
  bool visible = false;   // created hidden
  bool resizable = true;
  bool maximizable = true;  // no GTK 3 counterpart (the window manager decides)
  bool minimizable = true;  // no GTK 3 counterpart (the window manager decides)
  bool closable = true;     // gtk_window_set_deletable
  bool decorations = true;
  bool shadow = true;  // no GTK 3 counterpart for server-side frames
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;  // takes the focus when shown
  bool focusable = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;  // no X11 counterpart
  bool drag_drop = true;           // the web view handles dropped files itself
  bool zoom_hotkeys = false;       // no zoom accelerators are installed
  bool incognito = false;          // persistent website data
  bool browser_extensions = false;
  bool https_scheme = false;  // the page's origin keeps the plain scheme
  bool javascript = true;
  bool autofill = true;  // no WebKitGTK counterpart
};

struct PackageInfo {
  std::string name;  // the product name
  SemanticVersion version;
  std::string authors;      // empty
  std::string description;  // empty
  std::string package_name;
};

// The scheme and host of the page's local origin: "tessel://localhost".
inline constexpr const char* kPageScheme = "tessel";
inline constexpr const char* kPageOrigin = "tessel://localhost";

struct AppContext {
  AppIdentity identity;
  WindowSettings window;
  // Sent with every HTML answer of the page's origin. The page reaches the
  // host through WebKit script messages, which use no URL, so it may connect
  // to nothing.
  std::string content_security_policy;
  std::string deep_link_scheme;  // "novatrail-tessel"
  PackageInfo package;
  AssetTable assets;
  // The window's and the tray's icon; null when it could not be loaded.
  std::shared_ptr<GdkPixbuf> default_icon;
  // The only commands the page may call: "agent_status" and "configure".
  std::vector<std::string> allowed_page_commands;
};

// Builds the context from fixed data and the page's asset table.
AppContext build_context(AssetTable assets);

}  // namespace tessel

#endif  // TESSEL_MAIN_APP_CONTEXT_H_
