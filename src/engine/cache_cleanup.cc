/*
 * Cleans a transfer's cache in a fixed order. It loads the record and asks the service for a cache
 * receipt. It then reloads the record, checks the receipt against it and stores the receipt. Last,
 * it checks and deletes the folder and marks the transfer cleaned. Every check runs before
 * anything is removed. The folder is resolved against the canonical cache root, and its entries
 * are matched to the transfer's media ids before they are removed one by one.
 */
#include "engine/cache_cleanup.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "desktop/uuid.h"
#include "engine/service.h"

namespace tessel {

namespace fs = std::filesystem;

namespace {

constexpr char kInvalidReceipt[] = "Confirmation de nettoyage invalide";
constexpr char kInvalidCachePath[] = "Chemin cache invalide";

bool receipt_matches_record(const nlohmann::json& receipt, const Transfer& transfer) {
  // The receipt is refused for a transfer that is not completed or is already cleaned, even when
  // the receipt says safeToClean.
  if (transfer.status != status::kCompleted || transfer.cacheCleaned) return false;
  const nlohmann::json* safe = reply_member(receipt, "safeToClean");
  if (safe == nullptr || !safe->is_boolean() || !safe->get<bool>()) return false;
  const nlohmann::json* flight = reply_member(receipt, "flightId");
  // A record with a flight needs that same flight id as text. A record without one refuses a
  // receipt that names a flight as text, while null or a missing member passes.
  if (transfer.flightId) {
    if (!is_json_text(flight, *transfer.flightId)) return false;
  } else if (flight != nullptr && flight->is_string()) {
    return false;
  }
  return is_json_text(reply_member(receipt, "manifestRequestId"), transfer.manifestRequestId);
}

bool receipt_confirms(const nlohmann::json& files, const Media& media) {
  // A medium counts only when it was copied, verified and hashed, and some entry carries its id as
  // uploadRequestId with the same size and sha256.
  if (!media.copied || !media.verified || !media.sha256) return false;
  for (const nlohmann::json& entry : files) {
    if (is_json_text(reply_member(entry, "uploadRequestId"), media.id) &&
        json_unsigned(reply_member(entry, "size")) == media.size &&
        is_json_text(reply_member(entry, "sha256"), *media.sha256)) {
      return true;
    }
  }
  return false;
}

// Every check of the receipt against the record; nothing is written.
Status check_receipt(const nlohmann::json& receipt, const Transfer& transfer) {
  // The transfer id must parse as a UUID here, before it is used as the folder name below.
  if (Result<UuidBytes> id = parse_uuid(transfer.id); !id) return id.take_error();
  if (!receipt_matches_record(receipt, transfer)) return Error{kInvalidReceipt};
  const nlohmann::json* files = reply_member(receipt, "files");
  if (files == nullptr || !files->is_array()) return Error{"Manifeste absent"};
  // Example: three media against three entries where two share an id give only two distinct ids,
  // so the manifest is incomplete.
  if (files->size() != transfer.files.size() ||
      collect_upload_request_ids(*files).size() != transfer.files.size()) {
    return Error{"Manifeste incomplet"};
  }
  for (const Media& media : transfer.files) {
    if (Result<UuidBytes> id = parse_uuid(media.id); !id) return id.take_error();
    if (!receipt_confirms(*files, media)) return Error{"Média non confirmé"};
  }
  return ok_status();
}

// The transfer's folder resolved, once it is known not to be a link and to
// lie directly in the canonical cache folder; nullopt when it does not exist.
Result<std::optional<fs::path>> resolve_transfer_folder(const Engine& engine,
                                                        const std::string& transfer_id) {
  std::error_code ec;
  fs::path cache = fs::canonical(engine.cache_root(), ec);
  // The folder's canonical parent is compared with this canonical root, so a cache root reached
  // through a link still matches.
  if (ec) return Error{ec.message()};
  fs::path folder = engine.cache_root() / transfer_id;
  fs::file_status own = fs::symlink_status(folder, ec);
  // A folder that is gone, or whose status cannot be read, counts as nothing to delete, and the
  // transfer is still marked cleaned.
  if (ec || own.type() == fs::file_type::not_found) return std::optional<fs::path>();
  if (fs::is_symlink(own)) return Error{kInvalidCachePath};
  fs::path resolved = fs::canonical(folder, ec);
  if (ec) return Error{ec.message()};
  // Canonical resolution removes dot segments and links, so only a folder whose real parent is the
  // cache root passes.
  if (!resolved.has_parent_path() || resolved.parent_path() != cache) {
    return Error{kInvalidCachePath};
  }
  return std::optional<fs::path>(std::move(resolved));
}

// The entries of `folder`, in listing order.
Result<std::vector<fs::path>> list_entries(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> entries;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  if (ec) return Error{ec.message()};
  return entries;
}

// Checks names and entry types only; the folder is untouched.
Status check_entries(const fs::path& folder, const std::vector<Media>& files) {
  Result<std::vector<fs::path>> entries = list_entries(folder);
  if (!entries) return entries.take_error();
  for (const fs::path& entry : *entries) {
    // Any name that is not a medium's copy, part file or displaced copy stops the cleanup before
    // anything is deleted.
    if (!is_expected_cache_entry(files, entry.filename().string())) {
      return Error{"Fichier cache inattendu"};
    }
    std::error_code ec;
    fs::file_status own = fs::symlink_status(entry, ec);
    if (ec) return Error{ec.message()};
    // Subfolders and links are refused so that the non-recursive removal later meets only plain
    // files.
    if (fs::is_directory(own) || fs::is_symlink(own)) return Error{"Entrée cache invalide"};
  }
  return ok_status();
}

// Deletes every entry, then the folder. remove() never follows a link and
// never recurses, so nothing outside the folder can be reached.
Status delete_folder(const fs::path& folder) {
  Result<std::vector<fs::path>> entries = list_entries(folder);
  if (!entries) return entries.take_error();
  std::error_code ec;
  for (const fs::path& entry : *entries) {
    // A failure stops partway and leaves the remaining entries and the folder, and the transfer is
    // then not marked cleaned.
    fs::remove(entry, ec);
    if (ec) return Error{ec.message()};
  }
  fs::remove(folder, ec);
  if (ec) return Error{ec.message()};
  return ok_status();
}

}  // namespace

std::set<std::string> collect_upload_request_ids(const nlohmann::json& files) {
  std::set<std::string> ids;
  if (!files.is_array()) return ids;
  for (const nlohmann::json& entry : files) {
    const nlohmann::json* id = reply_member(entry, "uploadRequestId");
    if (id != nullptr && id->is_string()) ids.insert(id->get<std::string>());
  }
  return ids;
}

bool is_expected_cache_entry(const std::vector<Media>& files, std::string_view name) {
  for (const Media& media : files) {
    // Example: for id "abc", the names "abc.part" and "abc.orphan-1" pass, but "abc.tmp" and
    // "abcd" do not.
    if (!name.starts_with(media.id)) continue;
    std::string_view rest = name.substr(media.id.size());
    if (rest.empty() || rest == ".part" || rest.starts_with(".orphan-")) return true;
  }
  return false;
}

Status clean_transfer_cache(Engine& engine, const std::string& transfer_id) {
  Result<Transfer> before = load_transfer(engine, transfer_id);
  if (!before) return before.take_error();
  // Returns success without contacting the service, so a repeated call on a cleaned transfer has
  // no effect.
  if (before->status != status::kCompleted || before->cacheCleaned) return ok_status();

  nlohmann::json request = {{"action", "cache_receipt"}, {"flightId", nullptr}};
  if (before->flightId) request["flightId"] = *before->flightId;
  Result<nlohmann::json> receipt = call_service(engine, std::move(request));
  if (!receipt) return receipt.take_error();

  // The record is read again after the service call so the checks see its current state, not its
  // state before the request.
  Result<Transfer> transfer = load_transfer(engine, transfer_id);
  if (!transfer) return transfer.take_error();
  if (Status s = check_receipt(*receipt, *transfer); !s) return s;

  // From here on the receipt stays stored, whatever the deletion does.
  Status stored = update_transfer(engine, transfer_id,
                                  [&](Transfer& record) { record.cleanupReceipt = *receipt; });
  if (!stored) return stored;

  Result<std::optional<fs::path>> folder = resolve_transfer_folder(engine, transfer->id);
  if (!folder) return folder.take_error();
  if (*folder) {
    if (Status s = check_entries(**folder, transfer->files); !s) return s;
    if (Status s = delete_folder(**folder); !s) return s;
  }
  return mark_cache_cleaned(engine, transfer_id);
}

}  // namespace tessel
