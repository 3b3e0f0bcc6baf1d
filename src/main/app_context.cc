/*
 * Fills the agent's AppContext from fixed values: the identity, the window "main" showing
 * index.html on the local origin, a content security policy, the deep-link scheme, package info,
 * the given asset table, the decoded icon and the two page commands. The version text is parsed
 * once, and the program aborts if it does not parse.
 */
#include "main/app_context.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "bridge/routes.h"
#include "main/default_icon.h"

namespace tessel {

namespace {

WindowSettings main_window_settings() {
  WindowSettings window;
  window.label = "main";
  window.url = std::string(kPageOrigin) + "/index.html";
  window.title = "Novatrail Agent";
  window.width = 540;
  window.height = 620;
  return window;
}

// The program's own icon; null (with a warning) when it cannot be decoded.
std::shared_ptr<GdkPixbuf> load_default_icon() {
  std::string_view png = default_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GdkPixbuf* pixbuf = nullptr;
  if (loader != nullptr) {
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
      // The pixbuf belongs to the loader, so a reference is taken before the loader is released;
      // the returned shared_ptr drops that reference with g_object_unref.
      if (pixbuf != nullptr) g_object_ref(pixbuf);
    } else {
      // The loader is closed after a failed write too, before it is released.
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  if (pixbuf == nullptr) {
    g_warning("the default window icon could not be loaded");
    return nullptr;
  }
  return std::shared_ptr<GdkPixbuf>(pixbuf, g_object_unref);
}

SemanticVersion parsed_version(const char* text) {
  Result<SemanticVersion> version = parse_semantic_version(text);
  if (!version) {
    // Fixed data: this only fails if the constant itself is broken.
    std::fprintf(stderr, "%s\n", version.error().c_str());
    std::abort();
  }
  return *version;
}

}  // namespace

AppContext build_context(AssetTable assets) {
  AppContext context;
  context.identity.product_name = "Novatrail Agent";
  context.identity.version_text = kAgentVersion;
  context.identity.version = parsed_version(kAgentVersion);
  context.identity.identifier = "com.novatrail.tessel";
  context.identity.package_name = "novatrail-tessel-agent";
  context.window = main_window_settings();
  context.content_security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'none'";
  context.deep_link_scheme = "novatrail-tessel";
  // Repeats the identity's name, version and package name; authors and description are empty.
  context.package = PackageInfo{context.identity.product_name, context.identity.version, "", "",
                                context.identity.package_name};
  context.assets = std::move(assets);
  context.default_icon = load_default_icon();
  context.allowed_page_commands = {"agent_status", "configure"};
  return context;
}

}  // namespace tessel
