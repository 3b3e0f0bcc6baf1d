/*
 * Answers agent_status and runs the enrolment. Enrolment validates a production Config, refuses
 * while a bridge already runs, prepares the state root and posts the structure's access code to
 * the service. It then takes a token from the reply, stores it in the credential store, writes
 * config.json, starts the agent and enables launch at login. Runtime's mutex guards the bridge
 * pointer that both status and enrolment read.
 */
#include "main/enrolment.h"

#include <filesystem>
#include <memory>

#include "bridge/routes.h"
#include "desktop/config.h"
#include "desktop/files.h"
#include "desktop/json_reader.h"
#include "desktop/private_files.h"
#include "desktop/state_root.h"
#include "engine/http_client.h"
#include "engine/service.h"

namespace tessel {
namespace {

// The whole exchange (connection, request and reply) within 30 seconds.
constexpr HttpTimeouts kEnrolmentTimeouts{30'000, 30'000};

// Posts the enrolment and returns the service credential from the reply.
Result<std::string> request_service_credential(const std::string& api, const std::string& key,
                                               const std::string& structure) {
  Result<std::unique_ptr<HttpClient>> client = HttpClient::create(kEnrolmentTimeouts);
  if (!client) return client.take_error();

  HttpRequest request;
  request.method = "POST";
  request.url = api + std::string(kProductionServicePath);
  request.headers = {{"Content-Type", "application/json"}, {"x-structure-access-code", key}};
  request.body = compact_json({{"action", "enroll"}, {"structureId", structure}});
  Result<HttpResponse> response = (*client)->send(request);
  // The client is released right after the exchange, before the reply is parsed.
  client->reset();
  // Any transport failure, including one of the 30-second timeouts, gives this same text; only a
  // 2xx status goes on.
  if (!response) return Error{"Association indisponible"};

  if (response->status < 200 || response->status > 299) {
    return Error{"Association refusée. Vérifiez la structure et son code d’accès."};
  }
  Result<nlohmann::json> reply = parse_json_value(response->body);
  if (!reply) return Error{"Réponse invalide"};
  // The reply must be an object holding a string "token"; {"token": 5} counts as incomplete.
  if (!reply->is_object()) return Error{"Association incomplète"};
  auto token = reply->find("token");
  if (token == reply->end() || !token->is_string()) return Error{"Association incomplète"};
  return token->get<std::string>();
}

}  // namespace

nlohmann::json agent_status_reply(bool active) {
  return {{"active", active}, {"version", kAgentVersion}};
}

nlohmann::json agent_status(AgentApp& app) {
  bool active;
  {
    // The agent counts as active exactly when a bridge pointer is set, read under the same mutex
    // the enrolment checks.
    std::lock_guard lock(app.runtime.mutex);
    active = app.runtime.bridge != nullptr;
  }
  return agent_status_reply(active);
}

Status enroll_agent(AgentApp& app, const std::string& origin, const std::string& api,
                    const std::string& key, const std::string& structure) {
  Config config{std::string(kProductionEnvironment), origin, api, false};
  if (Status s = validate_config(config); !s) return s;
  if (key.empty() || structure.empty()) return Error{"Structure et code d’accès requis"};
  {
    std::lock_guard lock(app.runtime.mutex);
    if (app.runtime.bridge) {
      return Error{"Configuration déjà active. Redémarrage requis pour la modifier."};
    }
  }

  Result<std::filesystem::path> root = resolve_state_root();
  if (!root) return root.take_error();
  if (Status s = create_private_folders(*root); !s) return s;

  // The token is stored before config.json is written, and start_agent runs only once both exist.
  Result<std::string> token = request_service_credential(config.apiUrl, key, structure);
  if (!token) return token.take_error();
  if (!store_credential(kServiceCredentialUser, *token)) {
    return Error{"Impossible de protéger l’accès dans le coffre de cet ordinateur"};
  }
  if (Status s = replace_file(*root / "config.json", serialize_config(config).dump(2)); !s) {
    return s;
  }
  if (Status s = start_agent(app); !s) return s;
  return app.launch_at_login.enable();
}

}  // namespace tessel
