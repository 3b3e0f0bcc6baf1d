// The agent's configuration: which service environment it works against,
// which web origin may drive it, where the service lives, and whether the
// explicit local mode is on.
#ifndef TESSEL_DESKTOP_CONFIG_H_
#define TESSEL_DESKTOP_CONFIG_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/json_reader.h"
#include "desktop/result.h"

namespace tessel {

inline constexpr std::string_view kProductionEnvironment = "novatrail-desktop";
inline constexpr std::string_view kTestEnvironment = "novatrail-tessel-test";

struct Config {
  std::string environment;
  std::string webOrigin;
  std::string apiUrl;
  bool localHarness = false;

  bool is_production() const { return environment == kProductionEnvironment; }
  bool operator==(const Config&) const = default;
};

// Reads a Config from a whole text ("config.json"): the record, then only whitespace.
Result<Config> deserialize_config(std::string_view text);
inline Result<Config> deserialize_config(const std::string& text) {
  return deserialize_config(std::string_view(text));
}
inline Result<Config> deserialize_config(const char* text) {
  return deserialize_config(std::string_view(text));
}
// Reads a Config from an already parsed JSON value (the harness's "agent" key).
Result<Config> deserialize_config(const nlohmann::json& value);
// Reads a Config at the cursor, for the text forms above.
Status read_config(JsonCursor& cursor, Config& config);

// The JSON object with all four keys in declaration order.
nlohmann::ordered_json serialize_config(const Config& config);

// Checks the record; the first failure is its one text. No side effects.
Status validate_config(const Config& config);

}  // namespace tessel

#endif  // TESSEL_DESKTOP_CONFIG_H_
