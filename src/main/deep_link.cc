/*
 * Picks the launch arguments that parse as URLs of the given scheme and sends them, in argument
 * order, to the window's page as one deep-link event.
 */
#include "main/deep_link.h"

#include <nlohmann/json.hpp>

#include "desktop/url.h"
#include "main/page_host.h"

namespace tessel {

std::vector<std::string> deep_link_addresses(const std::vector<std::string>& args,
                                             std::string_view scheme) {
  std::vector<std::string> found;
  for (const std::string& arg : args) {
    Result<Url> url = parse_url(arg);
    // The parser lower-cases the scheme.
    if (url && url->scheme == scheme) found.push_back(arg);
  }
  return found;
}

void announce_deep_links(GtkWindow* window, const std::vector<std::string>& args,
                         std::string_view scheme) {
  std::vector<std::string> addresses = deep_link_addresses(args, scheme);
  // Without a window, or when no argument matches, nothing is sent, so an empty list is never
  // emitted.
  if (window == nullptr || addresses.empty()) return;
  emit_page_event(window, kDeepLinkEvent, nlohmann::json(addresses));
}

}  // namespace tessel
