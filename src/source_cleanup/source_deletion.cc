/*
 * Deletes a transfer's media from its removable card, at most once per command id.
 * delete_source_media checks that the transfer came from a card that is inserted now and answers a
 * replayed command from the commands table. It then verifies every medium with check_medium before
 * removing any file. Only after every removal does record_deletion mark the transfer and store the
 * answer, in one transaction. A transfer already marked as deleted answers its stored count and
 * keeps that answer under the new id through keep_answer. The queue lock is taken per step, never
 * across the removal of files.
 */
#include "source_cleanup/source_deletion.h"

#include <filesystem>
#include <optional>

#include "desktop/clock.h"
#include "desktop/file_metadata.h"
#include "desktop/hashing.h"
#include "desktop/uuid.h"
#include "desktop/volumes.h"
#include "engine/commands.h"
#include "engine/copy.h"
#include "source_cleanup/card_lookup.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

Error named(const char* text, const Media& media) {
  return Error{std::string(text) + media.name};
}

nlohmann::json result_object(uint64_t deleted, const std::string& transfer_id) {
  return nlohmann::json{{"deleted", deleted}, {"transferId", transfer_id}};
}

// The kept result of `command_id`: none when the command is new.
Result<std::optional<nlohmann::json>> replay_lookup(Engine& engine, const std::string& command_id,
                                                    const std::string& fingerprint) {
  // The guard lives only inside the lambda, so the queue is unlocked before the row is compared
  // and parsed.
  Result<std::optional<std::pair<std::string, std::string>>> row = [&] {
    Queue::Guard guard = engine.queue.lock();
    return find_command_row(guard, command_id);
  }();
  // A lookup that cannot be made counts as a new command.
  if (!row || !*row) return std::optional<nlohmann::json>();
  // The row holds the fingerprint first and the stored answer text second; the same id used with
  // another transfer refuses.
  if ((*row)->first != fingerprint) return Error{"Conflit de commande"};
  Result<nlohmann::json> kept = parse_json_value((*row)->second);
  if (!kept) return kept.take_error();
  return std::optional<nlohmann::json>(std::move(*kept));
}

// A transfer whose media were already deleted answers from its record; the
// answer is kept under the new command id.
Status keep_answer(Engine& engine, const std::string& command_id, const std::string& fingerprint,
                   const std::string& result) {
  Queue::Guard guard = engine.queue.lock();
  // OR IGNORE keeps an answer already stored under this id and still succeeds.
  Result<bool> kept =
      guard.step("INSERT OR IGNORE INTO commands VALUES(?,?,?)", {command_id, fingerprint, result});
  if (!kept) return kept.take_error();
  return ok_status();
}

// Everything that must hold of one medium before any file is deleted.
Status check_medium(const Transfer& transfer, const Media& media, const fs::path& card_root,
                    const fs::path& cache_folder) {
  fs::path source = path_from_record_text(media.source);
  // The card's root itself is never accepted as a medium to delete.
  if (!is_path_under(source, card_root) || source == card_root) {
    return Error{"Chemin source hors de la carte SD"};
  }
  // After cache cleaning no local copy remains, so a completed status with a cleanup receipt takes
  // its place as proof.
  if (transfer.cacheCleaned) {
    if (transfer.status != status::kCompleted || !transfer.cleanupReceipt) {
      return Error{"Confirmation distante de la copie absente"};
    }
  } else {
    fs::path copy = cache_folder / media.id;
    // Links are not followed, so a symlink in the cache fails the regular-file test.
    Result<FileMetadata> st = read_file_metadata(copy, /*follow_links=*/false);
    if (!st) return named("Copie locale absente : ", media);
    if (!st->regular || st->size != media.size) {
      return named("Copie locale non conforme : ", media);
    }
    Result<std::string> hash = hash_file_sha256(copy);
    if (!hash) return hash.take_error();
    if (*hash != media.sha256.value_or("")) return named("Copie locale non conforme : ", media);
  }
  // A source already gone passes, so a run that stopped part way can be repeated; the removal loop
  // skips it too.
  if (!read_file_metadata(source, /*follow_links=*/true)) return ok_status();  // already gone
  Result<FileMetadata> st = read_file_metadata(source, /*follow_links=*/false);
  if (!st) return st.take_error();
  // Size and modification time in milliseconds must still equal the record; otherwise the card
  // file changed since it was listed.
  if (!st->regular || st->size != media.size || read_modified_millis(*st) != media.modified) {
    return named("Le média source a changé : ", media);
  }
  return ok_status();
}

// Sets the two fields on the newest record and keeps the command, in one
// transaction, so that whatever the worker wrote meanwhile stays.
Status record_deletion(Engine& engine, const std::string& transfer_id,
                       const std::string& command_id, const std::string& fingerprint,
                       uint64_t deleted, const std::string& result) {
  Queue::Guard guard = engine.queue.lock();
  Transaction transaction(guard);
  if (Status s = transaction.begin(); !s) return s;
  Result<Transfer> transfer = read_transfer_row(guard, transfer_id);
  if (!transfer) return transfer.take_error();
  transfer->sourceMediaDeleted = true;
  transfer->sourceMediaDeletedCount = deleted;
  if (Status s = write_transfer_row(guard, *transfer); !s) return s;
  if (Status s = insert_command_row(guard, command_id, fingerprint, result); !s) return s;
  return transaction.commit();
}

}  // namespace

Result<nlohmann::json> delete_source_media(Engine& engine, const SystemView& view,
                                           const std::string& command_id,
                                           const std::string& transfer_id) {
  // This first load only checks the removable flag and finds the card; the UUID checks come after,
  // so a missing card is reported first.
  Result<Transfer> first = load_transfer(engine, transfer_id);
  if (!first) return first.take_error();
  if (!first->sourceRemovable) {
    return Error{"La source de ce transfert n'est pas une carte SD amovible"};
  }
  std::optional<fs::path> card = find_removable_root(first->files, view);
  if (!card) return Error{"Carte SD absente. Réinsérez-la pour supprimer les médias"};
  if (Result<UuidBytes> id = parse_uuid(command_id); !id) return id.take_error();
  if (Result<UuidBytes> id = parse_uuid(transfer_id); !id) return id.take_error();

  // The fingerprint depends only on the transfer id and the action, so a repeated id with the same
  // transfer replays.
  const std::string fingerprint = command_fingerprint(transfer_id, "delete_source_media");
  Result<std::optional<nlohmann::json>> kept = replay_lookup(engine, command_id, fingerprint);
  if (!kept) return kept.take_error();
  if (*kept) return std::move(**kept);

  Result<Transfer> transfer = load_transfer(engine, transfer_id);
  if (!transfer) return transfer.take_error();
  if (transfer->sourceMediaDeleted) {
    nlohmann::json result = result_object(transfer->sourceMediaDeletedCount, transfer_id);
    if (Status s = keep_answer(engine, command_id, fingerprint, format_json_text(result)); !s) {
      return s.take_error();
    }
    return result;
  }
  for (const Media& media : transfer->files) {
    // One medium not copied or not hashed refuses the whole deletion before any file is examined.
    if (!media.copied || !media.sha256) {
      return Error{"La copie locale complète doit être vérifiée avant toute suppression"};
    }
  }
  std::error_code ec;
  // If the card was removed since the lookup, canonical fails here and nothing is deleted.
  fs::path card_root = fs::canonical(*card, ec);
  if (ec) return Error{ec.message()};
  const fs::path cache_folder = engine.cache_root() / transfer_id;
  // Every check passes before the first removal, so one failing medium leaves all files on the
  // card.
  for (const Media& media : transfer->files) {
    if (Status s = check_medium(*transfer, media, card_root, cache_folder); !s) {
      return s.take_error();
    }
  }

  // Media already gone count too: three files with one absent give deleted = 3.
  uint64_t deleted = 0;
  for (const Media& media : transfer->files) {
    fs::path source = path_from_record_text(media.source);
    std::error_code ec;
    // A failed removal returns with earlier files gone and nothing recorded; a retry with the same
    // id re-checks and skips them.
    if (read_file_metadata(source, /*follow_links=*/true) && !fs::remove(source, ec)) {
      return named("Suppression impossible : ", media);
    }
    ++deleted;
  }

  nlohmann::json result = result_object(deleted, transfer_id);
  if (Status s = record_deletion(engine, transfer_id, command_id, fingerprint, deleted,
                                 format_json_text(result));
      !s) {
    return s.take_error();
  }
  return result;
}

}  // namespace tessel
