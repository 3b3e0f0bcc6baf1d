// Transfer creation and the transfer commands (pause, resume, abandon), with
// the command-idempotency rule: a command id already kept with the same
// fingerprint is a replay answered from what was kept; with another
// fingerprint it is refused with "Conflit de commande"; a failed command
// keeps nothing, so its id may be sent again.
//
// Creations are kept in table transfers (command_id, fingerprint); transfer
// commands and source-media deletions in table commands (id, fingerprint,
// result). The two tables are separate name spaces.
#ifndef TESSEL_ENGINE_COMMANDS_H_
#define TESSEL_ENGINE_COMMANDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/result.h"
#include "engine/engine.h"
#include "engine/records.h"

namespace tessel {

inline constexpr std::string_view kCommandConflict = "Conflit de commande";
inline constexpr std::string_view kSelectFlight = "Sélectionnez un vol";
inline constexpr std::string_view kSelectionSize = "Sélection vide ou trop importante";
inline constexpr std::string_view kFlightHasTransfer =
    "Ce vol possède déjà un transfert local. Reprenez ce transfert.";
inline constexpr std::string_view kTransferSizeLimit = "Limite de test : 20 Gio par transfert";
inline constexpr std::string_view kUnknownCommand = "Commande inconnue";

inline constexpr size_t kMaxMediaPerTransfer = 10'000;
inline constexpr uint64_t kMaxTransferBytes = 21'474'836'480;  // 20 GiB

// Creates a transfer in "preparing" from the selected media (in the order
// the web application asked for them). Reply: {"transferId"}.
Result<nlohmann::json> create_transfer(Engine& engine, const std::string& command_id,
                                       const std::vector<Media>& media,
                                       const std::optional<std::string>& flight_id,
                                       bool source_removable);

// Pauses, resumes or abandons a transfer. Reply: {"status", "transferId"}.
Result<nlohmann::json> apply_transfer_command(Engine& engine, const std::string& command_id,
                                              const std::string& transfer_id,
                                              const std::string& action);

// The compact JSON text of a value (what table commands keeps as result).
std::string format_json_text(const nlohmann::json& value);

// The creation fingerprint's text: [[<media by serialize_media>],<flight id
// as a JSON string, or null>]. Fails with the JSON writer's text.
Result<std::string> creation_fingerprint_text(const std::vector<Media>& media,
                                              const std::optional<std::string>& flight_id);
// hash_sha256_hex of creation_fingerprint_text.
Result<std::string> creation_fingerprint(const std::vector<Media>& media,
                                         const std::optional<std::string>& flight_id);
// hash_sha256_hex of "<transfer id>:<action>".
std::string command_fingerprint(std::string_view transfer_id, std::string_view action);

// The transfer a creation command made: its id and the creation's
// fingerprint, or none when no creation was kept under `command_id`.
// Takes the queue lock; the second form runs under a lock already held.
Result<std::optional<std::pair<std::string, std::string>>> find_transfer_by_command(
    Engine& engine, const std::string& command_id);
Result<std::optional<std::pair<std::string, std::string>>> find_transfer_by_command(
    Queue::Guard& guard, const std::string& command_id);

// The kept command under `command_id` in table commands: its fingerprint and
// result text, or none.
Result<std::optional<std::pair<std::string, std::string>>> find_command_row(
    Queue::Guard& guard, const std::string& command_id);
// "INSERT INTO commands VALUES(?,?,?)".
Status insert_command_row(Queue::Guard& guard, const std::string& command_id,
                          const std::string& fingerprint, const std::string& result);

}  // namespace tessel

#endif  // TESSEL_ENGINE_COMMANDS_H_
