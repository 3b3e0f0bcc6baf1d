// The system's IDNA mapping (UTS #46) of a domain given in Unicode to its
// ASCII form: libidn2 on Linux, IdnToAscii on Windows. The URL parser does
// the rest of the host rules around it.
#ifndef TESSEL_DESKTOP_IDNA_H_
#define TESSEL_DESKTOP_IDNA_H_

#include <string>

namespace tessel {

enum class IdnaMode { kNontransitional, kTransitional };

enum class IdnaOutcome {
  kOk,
  kDisallowed,  // a code point or label the mapping refuses
  kTooLong,     // a label or the whole domain is too long for the mapping
  kFailed,      // any other refusal
};

// Maps the UTF-8 domain `domain` (labels separated by "."); on kOk `out` holds
// the ASCII form.
IdnaOutcome idna_to_ascii(const std::string& domain, IdnaMode mode, std::string* out);

}  // namespace tessel

#endif  // TESSEL_DESKTOP_IDNA_H_
