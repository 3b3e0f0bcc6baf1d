// Settings fixed when the program is built (CMake cache variables of the same
// names). They are not keys of any file.
#ifndef TESSEL_DESKTOP_BUILD_SETTINGS_H_
#define TESSEL_DESKTOP_BUILD_SETTINGS_H_

#include <string_view>

namespace tessel {

// Host name of the operator's live web application and service.
std::string_view live_web_domain();
// "https://" followed by live_web_domain(): the only origin production admits.
std::string_view production_web_origin();
// Upload destinations must be on a host that ends with this text.
std::string_view object_store_host_suffix();

}  // namespace tessel

#endif  // TESSEL_DESKTOP_BUILD_SETTINGS_H_
