// Semantic versions ("MAJOR.MINOR.PATCH", optionally "-PRERELEASE" and
// "+BUILD") as the application's identity carries them.
#ifndef TESSEL_MAIN_SEMANTIC_VERSION_H_
#define TESSEL_MAIN_SEMANTIC_VERSION_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/result.h"

namespace tessel {

struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre_release;  // without its "-"; empty when none
  std::string build;        // without its "+"; empty when none

  bool operator==(const SemanticVersion&) const = default;
};

// Numbers are decimal without leading zeros; identifiers are non-empty runs of
// ASCII letters, digits and "-", separated by dots.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace tessel

#endif  // TESSEL_MAIN_SEMANTIC_VERSION_H_
