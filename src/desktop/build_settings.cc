/*
 * Returns the three build-time values, given as macros, as string views with no checks of their
 * own.
 */
#include "desktop/build_settings.h"

namespace tessel {

std::string_view live_web_domain() {
  return TESSEL_LIVE_WEB_DOMAIN;
}
std::string_view production_web_origin() {
  return TESSEL_PRODUCTION_WEB_ORIGIN;
}
std::string_view object_store_host_suffix() {
  return TESSEL_OBJECT_STORE_HOST_SUFFIX;
}

}  // namespace tessel
