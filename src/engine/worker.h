// The engine's worker thread: passes over the queue one second apart, each
// running every due transfer to its end, and the recording of failures with
// their class and the next attempt's time.
#ifndef TESSEL_ENGINE_WORKER_H_
#define TESSEL_ENGINE_WORKER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/result.h"
#include "engine/engine.h"

namespace tessel {

enum class FailureClass {
  kSource,   // status "source_missing"
  kNetwork,  // status "waiting_network"
  kOther,    // status "action_required"
};

// "source:..." is a missing source, exactly "network" a passing fault,
// anything else needs the user.
FailureClass classify_failure(std::string_view text);

// 0 to 3 seconds with equal chance: the two lowest bits of the first byte of
// a new random UUID.
uint64_t draw_retry_jitter();

// Seconds to wait after the n-th recorded failure, without jitter:
// 2 * 2^min(n, 6), at most 120.
uint64_t retry_delay_seconds(uint32_t attempts);

// Records a failure unless the transfer is paused or abandoned: its status
// and text, one more attempt, and the next attempt's time with a jitter of
// 0 to 3 seconds (drawn from a random UUID, or the one given).
Status record_transfer_failure(Engine& engine, const std::string& transfer_id,
                               FailureClass failure_class, const std::string& text);
Status record_transfer_failure(Engine& engine, const std::string& transfer_id,
                               FailureClass failure_class, const std::string& text,
                               uint64_t jitter);

// The processing of one transfer: the copy phase, then the upload phase of
// the environment.
Status process_transfer(Engine& engine, const std::string& transfer_id);

using ProcessTransfer = std::function<Status(Engine&, const std::string&)>;

// One pass over the queue in creation order: the production cache clean-up
// of completed transfers, then every due transfer processed and its failure
// recorded. `process` stands in for process_transfer in tests.
void run_worker_pass(Engine& engine, const ProcessTransfer& process = process_transfer);

// Runs a pass every second, forever.
[[noreturn]] void engine_worker_loop(std::shared_ptr<Engine> engine);

// Starts the worker thread, which runs for the rest of the process.
void spawn_engine_worker(std::shared_ptr<Engine> engine);

}  // namespace tessel

#endif  // TESSEL_ENGINE_WORKER_H_
