/*
 * Builds the service address from the config, posts JSON bodies to it, and PUTs bytes to signed
 * upload addresses. Every failure comes out as one of the two texts the worker sorts on: "network"
 * or "conflict: <reason>". Both calls send through engine.client, and put_upload first checks the
 * destination with is_admitted_upload_destination. The reply readers look up members of parsed
 * replies and return null or nullopt, with no exception, when a member is absent or has another
 * type; has_stored_part uses them to match a listed part.
 */
#include "engine/service.h"

#include <utility>

#include "desktop/build_settings.h"
#include "desktop/json_reader.h"

namespace tessel {

namespace {

// Path used whenever config.is_production() is false.
constexpr std::string_view kTestServicePath = "/v1/upload";

// Inclusive range, so 200 through 299 all count as success.
bool is_success(long status) {
  return status >= 200 && status <= 299;
}

}  // namespace

std::string service_address(const Config& config) {
  std::string address = config.apiUrl;
  while (!address.empty() && address.back() == '/') address.pop_back();
  address += config.is_production() ? kProductionServicePath : kTestServicePath;
  return address;
}

Result<nlohmann::json> call_service(Engine& engine, nlohmann::json body) {
  HttpRequest request;
  request.method = "POST";
  request.url = service_address(engine.config);
  request.headers = {{"Authorization", "Bearer " + engine.credential},
                     {"Content-Type", "application/json"}};
  request.body = compact_json(body);

  // The client's own failure text names hosts and causes; only "network"
  // leaves here.
  Result<HttpResponse> response = engine.client->send(request);
  if (!response) return Error{"network"};

  Result<nlohmann::json> parsed = parse_json_value(response->body);
  // A body that does not parse becomes an empty object. A 2xx with such a body then succeeds with
  // {}, and a 4xx gets the default reason below.
  nlohmann::json reply = parsed ? std::move(*parsed) : nlohmann::json::object();

  long status = response->status;
  if (is_success(status)) return reply;
  // 1xx/3xx, 429 and 5xx are all retried later. For example, 503 gives "network", while 404 with
  // {"error":"x"} gives "conflict: x".
  if (status == 429 || status < 400 || status > 499) return Error{"network"};
  // Used when the reply has no "error" member or that member is not text.
  std::string reason = "Accès refusé";
  if (const nlohmann::json* error = reply_member(reply, "error"); error && error->is_string()) {
    reason = error->get<std::string>();
  }
  return Error{"conflict: " + reason};
}

bool is_admitted_upload_destination(const Config& config, const Url& destination) {
  const std::string host = destination.hostname();
  if (destination.scheme == "https" && host.ends_with(object_store_host_suffix())) {
    return true;
  }
  // Accepted only in local-harness mode, and only for plain http to the literal loopback host.
  return config.localHarness && destination.scheme == "http" && destination.host &&
         *destination.host == "127.0.0.1";
}

Status put_upload(Engine& engine, const std::string& url, std::string bytes,
                  std::optional<std::string> content_type) {
  Result<Url> destination = parse_url(url);
  if (!destination) return destination.take_error();
  if (!is_admitted_upload_destination(engine.config, *destination)) {
    return Error{"conflict: Destination upload interdite"};
  }

  HttpRequest request;
  request.method = "PUT";
  // The URL sent is re-serialized from the parsed value, so the request goes to the destination
  // that was checked.
  request.url = destination->href();
  if (content_type) request.headers.emplace_back("content-type", std::move(*content_type));
  request.body = std::move(bytes);

  Result<HttpResponse> response = engine.client->send(request);
  // No reply body is read here, and every non-2xx, 4xx included, becomes "network".
  if (!response || !is_success(response->status)) return Error{"network"};
  return ok_status();
}

bool has_stored_part(uint64_t part_number, uint64_t length, const nlohmann::json& parts) {
  if (!parts.is_array()) return false;
  for (const nlohmann::json& part : parts) {
    // json_unsigned gives nullopt for an absent, negative or fractional value, and nullopt never
    // equals a number, so such a part never matches.
    if (json_unsigned(reply_member(part, "partNumber")) == part_number &&
        json_unsigned(reply_member(part, "size")) == length) {
      return true;
    }
  }
  return false;
}

const nlohmann::json* reply_member(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(key);
  return it == reply.end() ? nullptr : &*it;
}

bool is_json_text(const nlohmann::json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

std::optional<uint64_t> json_unsigned(const nlohmann::json* value) {
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<uint64_t>();
}

}  // namespace tessel
