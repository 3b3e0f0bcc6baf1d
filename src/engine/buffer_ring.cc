/*
 * Coordinates the ring with one mutex and one condition variable. filled_ counts the buffers
 * handed over, and released_ counts, for each consumer, the buffers it is done with. Buffer n
 * lives in slot n modulo the ring size. The producer waits while it is a full ring ahead of the
 * slowest consumer, and each consumer waits for its own next index to fall below filled_.
 */
#include "engine/buffer_ring.h"

#include <algorithm>

namespace tessel {

BufferRing::BufferRing(size_t buffers) : sizes_(buffers, 0) {
  for (size_t i = 0; i < buffers; ++i) buffers_.emplace_back(new char[kBufferSize]());
}

void BufferRing::start(int consumers) {
  std::lock_guard<std::mutex> lock(mutex_);
  consumers_ = consumers;
  filled_ = 0;
  std::fill(std::begin(released_), std::end(released_), 0);
  ended_ = false;
  stopped_ = false;
}

uint64_t BufferRing::slowest_consumer() const {
  return *std::min_element(released_, released_ + consumers_);
}

char* BufferRing::next_to_fill() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Example: with 4 buffers, filled_ at 6 and the slowest consumer at 2, slot 6 % 4 = 2 is still
  // in use, so the producer waits.
  changed_.wait(lock, [&] { return stopped_ || filled_ - slowest_consumer() < buffers_.size(); });
  if (stopped_) return nullptr;
  return buffers_[filled_ % buffers_.size()].get();
}

void BufferRing::filled(size_t size) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sizes_[filled_ % buffers_.size()] = size;
    ++filled_;
  }
  changed_.notify_all();
}

void BufferRing::end() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

const char* BufferRing::next_filled(int consumer, size_t* size) {
  std::unique_lock<std::mutex> lock(mutex_);
  uint64_t next = released_[consumer];
  changed_.wait(lock, [&] { return stopped_ || ended_ || next < filled_; });
  // After end(), a consumer still gets the buffers ahead of it, and gets nullptr only once it has
  // caught up.
  if (stopped_ || next >= filled_) return nullptr;
  *size = sizes_[next % buffers_.size()];
  return buffers_[next % buffers_.size()].get();
}

void BufferRing::release(int consumer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++released_[consumer];
  }
  changed_.notify_all();
}

void BufferRing::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

}  // namespace tessel
