// The command route and the snapshot: what the web application asks of the
// agent once it holds a session.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/listing.h"
#include "bridge/routes.h"
#include "desktop/json_reader.h"
#include "desktop/uuid.h"
#include "engine/commands.h"
#include "engine/service.h"
#include "source_cleanup/card_lookup.h"
#include "source_cleanup/source_deletion.h"

namespace tessel {
namespace {

// One mebibyte; command_route asks read_body for one byte more than this, so a body that is too
// long comes back as a longer string.
constexpr size_t kMaxCommandBytes = 1048576;

// A member of the command body as text; absent or not a string is "".
std::string text_member(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// Points into `body` itself, so the pointer is only valid while that JSON lives; it is null when
// the body is not an object or lacks the key.
const nlohmann::json* member(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// Gives the flight id only when it is a string. A null, a number or an absent member all give
// nullopt, and prepare_matches compares that with the stored transfer's flightId.
std::optional<std::string> flight_member(const nlohmann::json& body) {
  const nlohmann::json* flight = member(body, "flightId");
  if (flight && flight->is_string()) return flight->get<std::string>();
  return std::nullopt;
}

// A replayed "prepare" must ask for exactly what the stored transfer holds.
bool prepare_matches(const nlohmann::json& body, const Transfer& transfer) {
  // Order counts: fileIds [a, b] does not match a transfer stored with files b, a. Any extra,
  // missing or non-string id is a conflict.
  const nlohmann::json* ids = member(body, "fileIds");
  if (!ids || !ids->is_array() || ids->size() != transfer.files.size()) return false;
  for (size_t i = 0; i < transfer.files.size(); ++i) {
    const nlohmann::json& id = (*ids)[i];
    if (!id.is_string() || id.get<std::string>() != transfer.files[i].id) return false;
  }
  return flight_member(body) == transfer.flightId;
}

Result<nlohmann::json> prepare_action(BridgeState& state, const nlohmann::json& body,
                                      const std::string& command_id) {
  Engine& engine = *state.engine;
  // A failed lookup counts as no transfer: the creation's own lookup decides.
  auto existing = find_transfer_by_command(engine, command_id);
  // The lookup must succeed and find an entry. The same commandId then answers the stored
  // transferId, so a replay never creates a second transfer.
  if (existing && *existing) {
    const std::string& transfer_id = (*existing)->first;
    Result<Transfer> transfer = load_transfer(engine, transfer_id);
    if (!transfer) return transfer.take_error();
    if (!prepare_matches(body, *transfer)) return Error{"Conflit de commande"};
    return nlohmann::json{{"transferId", transfer_id}};
  }

  const nlohmann::json* ids = member(body, "fileIds");
  if (!ids || !ids->is_array()) return Error{"Sélection requise"};
  // The lock stays held until return, through the removable-root check and create_transfer, so the
  // selections read here cannot change meanwhile.
  std::lock_guard<std::mutex> selections(state.selections_mutex);
  std::vector<Media> media;
  std::set<std::string> seen;
  for (const nlohmann::json& element : *ids) {
    // A non-string element is looked up as "", so two of them in one request count as a repeat.
    std::string id = element.is_string() ? element.get<std::string>() : "";
    // Duplicates are refused before the lookup: [a, a] gives "Média répété" even when a is listed.
    if (!seen.insert(id).second) return Error{"Média répété"};
    auto entry = state.selections.find(id);
    if (entry == state.selections.end()) {
      return Error{"Sélection expirée, sélectionnez à nouveau les médias"};
    }
    media.push_back(entry->second);
  }
  // Only the presence of a removable root matters here; it is passed to create_transfer as a flag.
  bool removable = find_removable_root(media, state.seams.system_view).has_value();
  return create_transfer(engine, command_id, media, flight_member(body), removable);
}

// The command id becomes creationRequestId. Each of the four fields is copied as given, with JSON
// null for an absent one, so the service always sees every key.
nlohmann::json flight_request(const nlohmann::json& body, const std::string& command_id) {
  nlohmann::json request{{"action", "create_flight"}, {"creationRequestId", command_id}};
  for (const char* key : {"pilotId", "flightLocalDate", "flightLocalTime", "passengerFirstName"}) {
    const nlohmann::json* value = member(body, key);
    request[key] = value ? *value : nlohmann::json(nullptr);
  }
  return request;
}

Result<nlohmann::json> dispatch(BridgeState& state, const nlohmann::json& body,
                                const std::string& action, const std::string& command_id) {
  // The action must match exactly and is case-sensitive. An absent or non-string action arrives as
  // "" and ends at "Commande inconnue".
  Engine& engine = *state.engine;
  if (action == "scan") return scan_action(state, body);
  if (action == "choose") return choose_action(state, body);
  if (action == "prepare") return prepare_action(state, body, command_id);
  if (action == "pause" || action == "resume" || action == "abandon") {
    // pause, resume and abandon share one call, and the action text picks the command; a missing
    // transferId is passed as "".
    return apply_transfer_command(engine, command_id, text_member(body, "transferId"), action);
  }
  if (action == "catalog") return call_service(engine, nlohmann::json{{"action", "catalog"}});
  if (action == "create_flight") return call_service(engine, flight_request(body, command_id));
  if (action == "delete_source_media") {
    return delete_source_media(engine, state.seams.system_view, command_id,
                               text_member(body, "transferId"));
  }
  return Error{"Commande inconnue"};
}

}  // namespace

Result<nlohmann::json> command_route(RequestContext& context) {
  // A declared length above the limit is refused before any byte is read. A body with no
  // Content-Length, such as a chunked one, is bounded by the read below.
  if (context.content_length && *context.content_length > kMaxCommandBytes) {
    return Error{"Commande trop grande"};
  }
  // read_body stops at exactly max_bytes, so a 1048577-byte result means the body was longer than
  // the limit.
  Result<std::string> bytes = context.read_body(kMaxCommandBytes + 1);
  if (!bytes) return bytes.take_error();
  if (bytes->size() > kMaxCommandBytes) return Error{"Commande trop grande"};
  Result<nlohmann::json> body = parse_json_value(*bytes);
  if (!body) return body.take_error();
  std::string action = text_member(*body, "action");
  std::string command_id = text_member(*body, "commandId");
  // The commandId must parse as a UUID before any action runs, so even catalog needs one; the
  // parse error is returned as it is.
  if (Result<UuidBytes> id = parse_uuid(command_id); !id) return id.take_error();
  return dispatch(*context.state, *body, action, command_id);
}

Result<nlohmann::json> snapshot_route(RequestContext& context) {
  BridgeState& state = *context.state;
  // Every stored transfer is converted in turn. A failure to list or convert any one of them fails
  // the whole snapshot rather than leaving that transfer out.
  Result<std::vector<Transfer>> transfers = list_transfers(*state.engine);
  if (!transfers) return transfers.take_error();
  nlohmann::json listed = nlohmann::json::array();
  for (const Transfer& transfer : *transfers) {
    Result<nlohmann::json> value = convert_transfer_to_value(transfer);
    if (!value) return value.take_error();
    // Each file loses its source path and modification time before the reply.
    for (nlohmann::json& media : (*value)["files"]) {
      media.erase("source");
      media.erase("modified");
    }
    listed.push_back(std::move(*value));
  }
  nlohmann::json sources = nlohmann::json::array();
  // Removable sources are listed afresh on each snapshot through the seam's system view.
  for (const SourceVolume& volume : state.removable_sources()) {
    sources.push_back(serialize_source_volume(volume));
  }
  return nlohmann::json{{"sources", std::move(sources)}, {"transfers", std::move(listed)}};
}

}  // namespace tessel
