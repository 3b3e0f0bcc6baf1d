/*
 * Runs the engine's queue on its worker thread. Each pass lists the transfers, cleans the cache of
 * completed production transfers when due, and skips transfers that are finished, paused,
 * abandoned, waiting for the user or not yet due. It processes the rest one after another and
 * records each failure except an interruption. A recorded failure gets a class from its text, one
 * more attempt, and a retry time from the attempt count plus a jitter.
 */
#include "engine/worker.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

#include "desktop/uuid.h"
#include "engine/cache_cleanup.h"
#include "engine/copy.h"
#include "engine/records.h"
#include "engine/upload_production.h"
#include "engine/upload_test_protocol.h"

namespace tessel {

namespace {

// The error text of an interrupted transfer; run_worker_pass records no failure for it.
constexpr std::string_view kInterrupted = "interrupted";
constexpr char kNetworkText[] =
    "Connexion ou stockage indisponible. Reprise automatique programmée.";

// Only these statuses stop processing, so "waiting_network" and "source_missing" are taken up
// again once retryAt has passed.
bool is_skipped(std::string_view status) {
  return status == status::kCompleted || status == status::kAbandoned ||
         status == status::kPaused || status == status::kActionRequired;
}

}  // namespace

FailureClass classify_failure(std::string_view text) {
  if (text.starts_with("source:")) return FailureClass::kSource;
  if (text == "network") return FailureClass::kNetwork;
  return FailureClass::kOther;
}

uint64_t draw_retry_jitter() {
  Result<UuidBytes> bytes = parse_uuid(new_uuid_v4());
  // A UUID that fails to parse gives a jitter of 0.
  return bytes ? (*bytes)[0] & 3u : 0;
}

uint64_t retry_delay_seconds(uint32_t attempts) {
  uint64_t exponent = std::min<uint64_t>(attempts, 6);
  // Attempts 1 gives 2<<1 = 4 s, 3 gives 16 s and 6 gives 128, capped at 120; clamping the
  // exponent keeps the shift small for any count.
  return std::min<uint64_t>(120, uint64_t{2} << exponent);
}

Status record_transfer_failure(Engine& engine, const std::string& transfer_id,
                               FailureClass failure_class, const std::string& text) {
  return record_transfer_failure(engine, transfer_id, failure_class, text, draw_retry_jitter());
}

Status record_transfer_failure(Engine& engine, const std::string& transfer_id,
                               FailureClass failure_class, const std::string& text,
                               uint64_t jitter) {
  uint64_t now = engine.now();
  return update_transfer(engine, transfer_id, [&](Transfer& transfer) {
    // A guarded status leaves the record untouched: no new status, attempt or retry time.
    if (is_guarded_status(transfer.status)) return;
    switch (failure_class) {
      case FailureClass::kSource:
        transfer.status = status::kSourceMissing;
        transfer.error = text;
        break;
      case FailureClass::kNetwork:
        transfer.status = status::kWaitingNetwork;
        transfer.error = kNetworkText;
        break;
      case FailureClass::kOther:
        transfer.status = status::kActionRequired;
        transfer.error = text;
        break;
    }
    // Attempts grows before the delay is computed, so a first failure waits 4 s plus the jitter.
    transfer.attempts += 1;
    transfer.retryAt = now + jitter + retry_delay_seconds(transfer.attempts);
  });
}

Status process_transfer(Engine& engine, const std::string& transfer_id) {
  Result<CopyOutcome> copied = copy_transfer_media(engine, transfer_id);
  if (!copied) return copied.take_error();
  if (engine.config.is_production()) {
    return upload_flight(engine, copied->transfer, copied->cache_folder);
  }
  return upload_transfer(engine, transfer_id, copied->transfer, copied->cache_folder);
}

void run_worker_pass(Engine& engine, const ProcessTransfer& process) {
  Result<std::vector<Transfer>> transfers = list_transfers(engine);
  if (!transfers) return;
  const bool production = engine.config.is_production();
  for (const Transfer& transfer : *transfers) {
    // The clean-up runs before the skip test, because completed transfers are skipped for
    // processing right after it.
    if (production && transfer.status == status::kCompleted && !transfer.cacheCleaned &&
        transfer.cleanupRetryAt <= engine.now()) {
      // The clean-up's text is dropped: it only postpones the next try.
      if (!clean_transfer_cache(engine, transfer.id)) {
        (void)schedule_cleanup_retry(engine, transfer.id);
      }
    }
    if (is_skipped(transfer.status)) continue;
    // A transfer whose retry time lies in the future waits for a later pass.
    if (transfer.retryAt > engine.now()) continue;
    Status result = process(engine, transfer.id);
    // A transfer paused while it ran is left as the pause made it. When it was
    // resumed again before the failure is recorded, recording would turn the
    // user's resume into "action_required"; recording nothing lets the next
    // pass take it up.
    if (result || result.error() == kInterrupted) continue;
    (void)record_transfer_failure(engine, transfer.id, classify_failure(result.error()),
                                  result.error());
  }
}

// Each pass uses the default process_transfer.
void engine_worker_loop(std::shared_ptr<Engine> engine) {
  for (;;) {
    run_worker_pass(*engine);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void spawn_engine_worker(std::shared_ptr<Engine> engine) {
  try {
    // The thread owns its shared_ptr, which keeps the engine alive for the detached thread's whole
    // life.
    std::thread(engine_worker_loop, std::move(engine)).detach();
  } catch (const std::exception&) {
    // The program cannot work without its worker.
    std::abort();
  }
}

}  // namespace tessel
