// Buffers of 1 MiB that go round between one producer and one or two
// consumers working at the same time: the producer fills buffer k while the
// consumers work on earlier ones, and a buffer is filled again only once
// every consumer is done with it. The copy phase reads a source into the ring
// while it writes and hashes what was read; memory stays the ring's buffers,
// allocated once.
#ifndef TESSEL_ENGINE_BUFFER_RING_H_
#define TESSEL_ENGINE_BUFFER_RING_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tessel {

class BufferRing {
 public:
  static constexpr size_t kBufferSize = 1 << 20;
  static constexpr int kMaxConsumers = 2;

  // `buffers` zero-filled buffers of kBufferSize bytes.
  explicit BufferRing(size_t buffers);
  BufferRing(const BufferRing&) = delete;
  BufferRing& operator=(const BufferRing&) = delete;

  // Begins a new stream of buffers for `consumers` consumers (1 or 2). No
  // thread may still use the previous stream.
  void start(int consumers);

  // Producer: the next buffer to fill, once every consumer is done with it;
  // nullptr when the stream was stopped.
  char* next_to_fill();
  // Producer: hands the buffer from next_to_fill, holding `size` bytes, over.
  void filled(size_t size);
  // Producer: no more buffers. Consumers still get every buffer filled before.
  void end();

  // Consumer `consumer` (from 0): the next filled buffer and its size;
  // nullptr once the stream ended and every buffer was taken, or at once when
  // it was stopped.
  const char* next_filled(int consumer, size_t* size);
  // Consumer: done with the buffer from next_filled.
  void release(int consumer);

  // Stops the stream: waits of the producer and the consumers return nullptr.
  void stop();

 private:
  uint64_t slowest_consumer() const;

  std::vector<std::unique_ptr<char[]>> buffers_;
  std::vector<size_t> sizes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int consumers_ = 0;
  uint64_t filled_ = 0;                    // buffers handed over so far
  uint64_t released_[kMaxConsumers] = {};  // buffers each consumer is done with
  bool ended_ = false;
  bool stopped_ = false;
};

}  // namespace tessel

#endif  // TESSEL_ENGINE_BUFFER_RING_H_
