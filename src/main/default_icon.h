// The program's own 32 x 32 icon (icons/icon.png), compiled in.
#ifndef TESSEL_MAIN_DEFAULT_ICON_H_
#define TESSEL_MAIN_DEFAULT_ICON_H_

#include <string_view>

namespace tessel {

// The icon's PNG bytes.
std::string_view default_icon_png();

}  // namespace tessel

#endif  // TESSEL_MAIN_DEFAULT_ICON_H_
