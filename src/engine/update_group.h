// Changes of one transfer that the worker writes to the queue together.
//
// A transfer is one stored record, rewritten whole by every update: for a
// card of thousands of photos that is megabytes per update, so writing each
// medium's mark and progress on its own makes the record work grow with the
// square of the media count. Changes added to a group wait for the group's
// next write, which applies all of them, in the order they were added, in
// one update_transfer (a read-modify-write under the queue lock, like every
// mutator). A write is due once more than 250 ms have passed since the
// previous one; for a transfer of more than 1,000 media the spacing grows in
// proportion to the count (2.5 s for 10,000), since the cost of a write does,
// so the writes stay a small share of the time whatever the record's size.
//
// What a crash can do: the changes that wait are in memory only, so a crash
// forgets them, and nothing else. The callers add only changes that are
// already true (a medium's copy is in place and flushed, the service
// confirmed a medium), so the stored record can lag behind what is on disk
// or at the service, never run ahead of it; a forgotten mark makes the next
// run copy or ask about that medium again.
#ifndef TESSEL_ENGINE_UPDATE_GROUP_H_
#define TESSEL_ENGINE_UPDATE_GROUP_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/result.h"
#include "engine/engine.h"

namespace tessel {

class UpdateGroup {
 public:
  UpdateGroup(Engine& engine, std::string_view transfer_id, size_t media_count);

  void add(TransferChange change) { pending_.push_back(std::move(change)); }
  bool waiting() const { return !pending_.empty(); }
  // True when a write now would keep the spacing above; always true before
  // the first write.
  bool due() const;
  // Applies every waiting change in one update. Writes nothing when none
  // waits. The changes are dropped whether or not the write succeeds.
  Status write();

 private:
  using Monotonic = std::chrono::steady_clock;

  Engine& engine_;
  std::string transfer_id_;
  std::vector<TransferChange> pending_;
  std::optional<Monotonic::time_point> last_write_;
  Monotonic::duration spacing_;
};

}  // namespace tessel

#endif  // TESSEL_ENGINE_UPDATE_GROUP_H_
