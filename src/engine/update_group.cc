/*
 * Holds one transfer's waiting changes and applies them in a single update_transfer. The minimum
 * gap between writes is fixed at construction from the media count.
 */
#include "engine/update_group.h"

#include <algorithm>
#include <utility>

namespace tessel {

namespace {

constexpr auto kSpacing = std::chrono::milliseconds(250);
constexpr size_t kMediaPerSpacing = 1000;

}  // namespace

// Integer division: 2,999 media give 2 × 250 ms = 500 ms, and any count below 2,000 gives the 250
// ms floor.
UpdateGroup::UpdateGroup(Engine& engine, std::string_view transfer_id, size_t media_count)
    : engine_(engine),
      transfer_id_(transfer_id),
      spacing_(kSpacing *
               static_cast<int64_t>(std::max<size_t>(1, media_count / kMediaPerSpacing))) {}

bool UpdateGroup::due() const {
  return !last_write_ || Monotonic::now() - *last_write_ > spacing_;
}

Status UpdateGroup::write() {
  if (pending_.empty()) return ok_status();
  std::vector<TransferChange> changes = std::move(pending_);
  // The changes leave pending_ before the update runs, so a failed write drops them and leaves
  // nothing waiting.
  pending_.clear();
  Status written = update_transfer(engine_, transfer_id_, [&](Transfer& transfer) {
    for (const TransferChange& change : changes) change(transfer);
  });
  // Taken after the write, so writes are spaced by more than the spacing.
  last_write_ = Monotonic::now();
  return written;
}

}  // namespace tessel
