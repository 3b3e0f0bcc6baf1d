// The engine's two exchanges with the outside world: a JSON post to the
// operator's web service, and a PUT of bytes to a signed object-store
// address. Their error texts are the ones the worker classifies: exactly
// "network" asks for a later retry, "conflict: ..." reports a refusal.
#ifndef TESSEL_ENGINE_SERVICE_H_
#define TESSEL_ENGINE_SERVICE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/config.h"
#include "desktop/result.h"
#include "desktop/url.h"
#include "engine/engine.h"

namespace tessel {

// The service's function path in production, after the base address.
inline constexpr std::string_view kProductionServicePath = "/.netlify/functions/desktop-agent";

// `apiUrl` without its trailing slashes, followed by the environment's path.
std::string service_address(const Config& config);

// Posts `body` (compact, keys in byte order) with the Bearer credential and
// returns the reply's JSON value ({} when the body is not JSON) for a 2xx
// status; "conflict: <error>" for a 4xx other than 429; "network" otherwise.
Result<nlohmann::json> call_service(Engine& engine, nlohmann::json body);

// PUTs `bytes` to `url` once the parsed destination is admitted (https on
// the object store, or http on 127.0.0.1 in local mode). Fails with the URL
// parser's text, "conflict: Destination upload interdite" or "network".
Status put_upload(Engine& engine, const std::string& url, std::string bytes,
                  std::optional<std::string> content_type);

// True when the destination may receive uploads under `config`.
bool is_admitted_upload_destination(const Config& config, const Url& destination);

// True when `parts` holds an object whose "partNumber" and "size" are JSON
// unsigned integers equal to `part_number` and `length`.
bool has_stored_part(uint64_t part_number, uint64_t length, const nlohmann::json& parts);

// Readers of reply members. A member is absent (nullptr) when the reply is
// not an object or does not hold the key.
const nlohmann::json* reply_member(const nlohmann::json& reply, const char* key);
// True when `value` is the JSON text `expected`.
bool is_json_text(const nlohmann::json* value, std::string_view expected);
// The value when it is a JSON unsigned integer: not negative, and written
// without a fraction or an exponent.
std::optional<uint64_t> json_unsigned(const nlohmann::json* value);

}  // namespace tessel

#endif  // TESSEL_ENGINE_SERVICE_H_
