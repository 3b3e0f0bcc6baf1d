// The deep-link facility: addresses of the agent's URL scheme among the
// arguments of a launch, announced to the page as an event.
#ifndef TESSEL_MAIN_DEEP_LINK_H_
#define TESSEL_MAIN_DEEP_LINK_H_

#include <gtk/gtk.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessel {

// The name of the event the page receives; its payload is the list of addresses.
inline constexpr const char* kDeepLinkEvent = "deep-link";

// The arguments that parse as absolute URLs of `scheme`, in order.
std::vector<std::string> deep_link_addresses(const std::vector<std::string>& args,
                                             std::string_view scheme);

// Announces the addresses found among `args` to the page of `window` (when
// there are any and the window exists). Nothing in the system listens.
void announce_deep_links(GtkWindow* window, const std::vector<std::string>& args,
                         std::string_view scheme);

}  // namespace tessel

#endif  // TESSEL_MAIN_DEEP_LINK_H_
