/*
 * Reads, writes and checks the agent's Config. read_config maps the four keys to their fields
 * through read_record, and the text and parsed-value forms of deserialize_config both end there.
 * serialize_config writes the keys back in the same order, and validate_config applies the
 * environment and URL rules without changing anything.
 */
#include "desktop/config.h"

#include "desktop/build_settings.h"
#include "desktop/url.h"

namespace tessel {
namespace {

// Makes a FieldReader callback that reads one value with the given JsonCursor member and assigns
// it to target only on success. target is captured by reference, so the Config must outlive the
// readers; read_config uses them at once.
template <typename T>
std::function<Status(JsonCursor&)> into(T& target, Result<T> (JsonCursor::*read)(std::string_view),
                                        const char* key) {
  return [&target, read, key](JsonCursor& c) -> Status {
    Result<T> v = (c.*read)(key);
    if (!v) return v.take_error();
    target = std::move(*v);
    return ok_status();
  };
}

// True when `host` is the live domain or one of its subdomains.
bool is_live_host(std::string_view host) {
  // Only whole labels match: with domain example.com, app.example.com passes but myexample.com
  // does not, since the byte before the suffix must be a dot.
  std::string_view domain = live_web_domain();
  if (host == domain) return true;
  return host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

Status check_url(const Config& config, const Url& url) {
  std::string host = url.hostname();
  // A test configuration may not point at the live service or any of its subdomains.
  if (config.environment == kTestEnvironment && is_live_host(host)) {
    return Error{"Origine live interdite"};
  }
  bool local_http = config.localHarness && url.scheme == "http" && host == "127.0.0.1";
  if (url.scheme != "https" && !local_http) return Error{"HTTPS requis"};
  if (!url.username.empty() || !url.password.empty() || url.query || url.fragment) {
    return Error{"URL invalide"};
  }
  return ok_status();
}

}  // namespace

Status read_config(JsonCursor& cursor, Config& config) {
  return read_record(
      cursor, "Config",
      {
          {"environment", Absent::kFails,
           into(config.environment, &JsonCursor::read_string, "environment")},
          {"webOrigin", Absent::kFails,
           into(config.webOrigin, &JsonCursor::read_string, "webOrigin")},
          {"apiUrl", Absent::kFails, into(config.apiUrl, &JsonCursor::read_string, "apiUrl")},
          {"localHarness", Absent::kDefault,
           into(config.localHarness, &JsonCursor::read_bool, "localHarness")},
      });
}

Result<Config> deserialize_config(std::string_view text) {
  return read_record_text<Config>(text, &read_config);
}

Result<Config> deserialize_config(const nlohmann::json& value) {
  // A parsed value holds each key once; its text goes through the same reader.
  return deserialize_config(compact_json(value));
}

nlohmann::ordered_json serialize_config(const Config& config) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["environment"] = config.environment;
  object["webOrigin"] = config.webOrigin;
  object["apiUrl"] = config.apiUrl;
  object["localHarness"] = config.localHarness;
  return object;
}

Status validate_config(const Config& config) {
  if (config.environment != kProductionEnvironment && config.environment != kTestEnvironment) {
    return Error{"Environnement inconnu"};
  }
  Result<Url> web = parse_url(config.webOrigin);
  if (!web) return web.take_error();
  Result<Url> api = parse_url(config.apiUrl);
  if (!api) return api.take_error();
  if (Status s = check_url(config, *web); !s) return s;
  if (Status s = check_url(config, *api); !s) return s;
  // Production pins both URLs to the production origin and forbids the local harness.
  if (config.is_production() && (config.webOrigin != production_web_origin() ||
                                 config.apiUrl != production_web_origin() || config.localHarness)) {
    return Error{"Configuration Desktop invalide"};
  }
  // Checked last: webOrigin must already be written exactly as its parsed origin.
  if (web->origin() != config.webOrigin) return Error{"Origine exacte requise"};
  return ok_status();
}

}  // namespace tessel
