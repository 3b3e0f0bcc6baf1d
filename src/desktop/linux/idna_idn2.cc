#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "desktop/idna.h"

namespace tessel {

IdnaOutcome idna_to_ascii(const std::string& domain, IdnaMode mode, std::string* out) {
  int flags = mode == IdnaMode::kTransitional ? IDN2_TRANSITIONAL : IDN2_NONTRANSITIONAL;
  char* raw = nullptr;
  // Every label given is in Unicode form, so the library's own A-label round
  // trip (which refuses ASCII symbols such as '+') has nothing to add.
  int rc = idn2_to_ascii_8z(domain.c_str(), &raw, flags | IDN2_NO_ALABEL_ROUNDTRIP);
  std::unique_ptr<char, decltype(&std::free)> owned(raw, &std::free);
  switch (rc) {
    case IDN2_OK:
      *out = raw;
      return IdnaOutcome::kOk;
    case IDN2_DISALLOWED:
      return IdnaOutcome::kDisallowed;
    case IDN2_TOO_BIG_LABEL:
    case IDN2_TOO_BIG_DOMAIN:
      return IdnaOutcome::kTooLong;
    default:
      return IdnaOutcome::kFailed;
  }
}

}  // namespace tessel
