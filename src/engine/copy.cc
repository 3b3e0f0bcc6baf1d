#include "engine/copy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "desktop/file_io.h"
#include "desktop/file_metadata.h"
#include "desktop/hashing.h"
#include "desktop/private_files.h"
#include "desktop/uuid.h"
#include "desktop/volumes.h"
#include "engine/buffer_ring.h"
#include "engine/update_group.h"

namespace tessel {
namespace {

constexpr size_t kBufferSize = BufferRing::kBufferSize;
// Buffers between reading, writing and hashing in a medium's copy. Hashing is
// often the slowest of the three, so the ring is deep enough to keep it fed
// while the reader waits for a record write (tens of milliseconds when the
// disk is busy) or the writer for the disk.
constexpr size_t kCopyRingBuffers = 24;
// Buffers between reading a copy back and hashing it.
constexpr size_t kCheckRingBuffers = 8;
constexpr uint64_t kFreeSpaceMargin = 64ull << 20;
// What the reader of a copy ends with when the medium finished before it
// failed: never reported, that medium's text is (see copy_transfer_media).
constexpr std::string_view kEarlierMediumFailed = "an earlier medium failed";

using Monotonic = std::chrono::steady_clock;

uint64_t whole_millis(Monotonic::duration elapsed) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

uint64_t millis_since(Monotonic::time_point start) {
  return whole_millis(Monotonic::now() - start);
}

// A thread of the copy phase running `body`. A thread that cannot start (the
// process has no threads left) is the system's text, which ends the copy of
// the medium like any failure.
template <typename Body>
Result<std::thread> start_thread(const EngineSeams& seams, Body body) {
  try {
    if (seams.fail_thread_start && seams.fail_thread_start()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
  } catch (const std::system_error& error) {
    return Error{error.code().message()};
  }
}

// The helper threads that work with this thread on one stream of a ring,
// joined when the object goes. A helper that cannot start stops the ring
// before anything waits for it, so the helpers already started leave their
// waits and the join returns. Leaving by an exception stops the ring as well.
class Helpers {
 public:
  static constexpr size_t kMaxThreads = 2;

  Helpers(Engine& engine, BufferRing& ring)
      : seams_(engine.seams), ring_(ring), exceptions_(std::uncaught_exceptions()) {
    threads_.reserve(kMaxThreads);
  }
  ~Helpers() {
    if (std::uncaught_exceptions() > exceptions_) ring_.stop();
    for (std::thread& thread : threads_) thread.join();
  }
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;

  template <typename Body>
  Status start(Body body) {
    Result<std::thread> thread = start_thread(seams_, std::move(body));
    if (!thread) {
      ring_.stop();
      return thread.take_error();
    }
    threads_.push_back(std::move(*thread));
    return ok_status();
  }

 private:
  const EngineSeams& seams_;
  BufferRing& ring_;
  int exceptions_;
  std::vector<std::thread> threads_;
};

// Reads the file into the ring on a helper thread while this thread hashes
// what was read. A failure is the file system's text.
Result<std::string> hash_through_ring(Engine& engine, BufferRing& ring,
                                      const std::filesystem::path& path) {
  Result<File> file = File::open_for_reading(path);
  if (!file) return file.take_error();
  ring.start(1);
  Status read_status;
  Sha256 hash;
  {
    Helpers helpers(engine, ring);
    Status started = helpers.start([&] {
      while (char* buffer = ring.next_to_fill()) {
        Result<size_t> n = file->read(buffer, kBufferSize);
        if (!n) read_status = n.take_error();
        if (!n || *n == 0) break;
        ring.filled(*n);
      }
      ring.end();
    });
    if (!started) return started.take_error();
    size_t size = 0;
    while (const char* buffer = ring.next_filled(0, &size)) {
      hash.update(buffer, size);
      ring.release(0);
    }
  }
  if (!read_status) return read_status.take_error();
  return hash.finish_hex();
}

Result<uint64_t> free_space(Engine& engine, const std::filesystem::path& folder) {
  if (engine.seams.free_space) return engine.seams.free_space(folder);
  return read_free_space(folder);
}

// A medium on record as copied: its cache file must still hash to `sha256`.
Status check_copied(Engine& engine, BufferRing& ring, const Media& media,
                    const std::filesystem::path& final_path) {
  const std::string missing = "integrity: Copie locale absente ou modifiée : " + media.name;
  Result<FileMetadata> metadata = read_file_metadata(final_path, /*follow_links=*/true);
  if (!metadata || !metadata->regular) return Error{missing};
  Result<std::string> hash = hash_through_ring(engine, ring, final_path);
  if (!hash) return hash.take_error();
  if (*hash != media.sha256.value_or("")) return Error{missing};
  return ok_status();
}

// The record writes of the copy phase, grouped (see UpdateGroup), from the
// threads of the copy: the reader of the medium being copied adds progress,
// the finishing of the medium before it adds that medium's mark. A medium's
// mark is added only once its copy is flushed, checked and has its final
// name; the folder that holds the new names is flushed before any write that
// carries marks, so a mark never reaches the queue before the file it stands
// for is durably in place. A crash forgets the marks not yet written, and the
// next run copies those media again (the file at the final name is moved
// aside).
class CopyRecords {
 public:
  CopyRecords(Engine& engine, std::string_view transfer_id, const std::filesystem::path& folder,
              size_t media_count)
      : group_(engine, transfer_id, media_count), folder_(folder) {}

  // "copying" with this progress, but no more than the hold below; written
  // now when a write is due.
  Status progress(uint64_t copied) {
    std::lock_guard<std::mutex> lock(mutex_);
    group_.add(status_change(status::kCopying, std::min(copied, hold_)));
    return group_.due() ? write_locked() : ok_status();
  }
  // Until the next mark, progress shows no more than `copied`: the bytes of
  // the media before the one whose copy is being finished, and its own. The
  // media after it show none of theirs before it has its mark, as when they
  // are copied only after it.
  void hold_progress_at(uint64_t copied) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = copied;
  }
  // A medium whose copy was flushed, checked and renamed into the folder.
  void copied(size_t index, std::string digest, uint64_t copy_ms, uint64_t verify_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    group_.add(media_copied_change(index, std::move(digest), copy_ms, verify_ms));
    folder_unflushed_ = true;
    hold_ = UINT64_MAX;
  }
  bool due() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return group_.due();
  }
  // Writes what waits, after the folder flush the marks need.
  Status write() {
    std::lock_guard<std::mutex> lock(mutex_);
    return write_locked();
  }

 private:
  Status write_locked() {
    if (folder_unflushed_) {
      if (Status s = flush_folder(folder_); !s) return s;
      folder_unflushed_ = false;
    }
    return group_.write();
  }

  mutable std::mutex mutex_;
  UpdateGroup group_;
  const std::filesystem::path& folder_;
  bool folder_unflushed_ = false;
  uint64_t hold_ = UINT64_MAX;
};

// The copy of one medium in two halves: copy() reads the source once, writing
// the part file and hashing the same bytes; finish() flushes the part file,
// checks the source again, reads the copy back and hashes it, gives it its
// final name and adds its mark. The finish runs on a thread of its own while
// the next medium's copy runs (see Finishing).
class MediumCopy {
 public:
  MediumCopy(Engine& engine, std::string_view transfer_id, const std::filesystem::path& folder,
             CopyRecords& records, size_t index, const Media& media, uint64_t done)
      : engine_(engine),
        transfer_id_(transfer_id),
        folder_(folder),
        records_(records),
        index_(index),
        media_(media),
        done_(done),
        final_path_(folder / media.id),
        part_path_(folder / (media.id + ".part")),
        source_path_(path_from_record_text(media.source)) {}

  // The checks before the copy, then the copy: a helper thread reads into the
  // ring, another hashes, this one writes. Once `stop` is set, the reader
  // ends at its next check point.
  Status copy(BufferRing& ring, const std::atomic<bool>& stop);
  // Everything after the copy, in the order of the checks. The ring is
  // another than copy()'s, which the next medium uses meanwhile.
  Status finish(BufferRing& ring);

 private:
  Status check_free_space();
  Status check_source_unchanged();
  Status copy_and_hash(BufferRing& ring, const std::atomic<bool>& stop);
  Status read_source(BufferRing& ring, const std::atomic<bool>& stop);
  Status check_source_after_copy();
  Status put_in_place();

  Engine& engine_;
  std::string_view transfer_id_;
  const std::filesystem::path& folder_;
  CopyRecords& records_;
  size_t index_;
  const Media& media_;
  uint64_t done_;
  std::filesystem::path final_path_;
  std::filesystem::path part_path_;
  std::filesystem::path source_path_;
  FileMetadata before_;
  // The time of this medium's own copy, without the wait for the finish of
  // the medium before it: copy() and the flush in finish() are counted.
  Monotonic::duration copy_time_{};
  // Open from the copy's start to the end of the finish.
  std::optional<File> source_;
  std::optional<File> part_;
  Sha256 hash_;
  uint64_t bytes_read_ = 0;
};

Status MediumCopy::copy(BufferRing& ring, const std::atomic<bool>& stop) {
  if (Status s = records_.progress(done_); !s) return s;
  if (Status s = check_free_space(); !s) return s;
  if (Status s = check_source_unchanged(); !s) return s;

  Monotonic::time_point start = Monotonic::now();
  Result<File> source = File::open_for_reading(source_path_);
  if (!source) return Error{"source: Lecture impossible"};
  source_.emplace(std::move(*source));
  Result<File> part = File::create_for_writing(part_path_);
  if (!part) return part.take_error();
  part_.emplace(std::move(*part));
  Status copied = copy_and_hash(ring, stop);
  copy_time_ = Monotonic::now() - start;
  return copied;
}

Status MediumCopy::finish(BufferRing& ring) {
  Monotonic::time_point flush_start = Monotonic::now();
  if (Status s = part_->flush(); !s) return s;
  // The verification below must read what the storage holds, not the pages
  // the kernel still keeps from the writes; after the flush they are clean
  // and can be dropped.
  if (Status s = part_->drop_cached(); !s) return s;
  if (Status s = part_->close(); !s) return s;
  uint64_t copy_ms = whole_millis(copy_time_ + (Monotonic::now() - flush_start));

  if (Status s = check_source_after_copy(); !s) return s;

  std::string digest = hash_.finish_hex();
  if (engine_.seams.before_read_back) engine_.seams.before_read_back(index_, part_path_);
  Monotonic::time_point verify_start = Monotonic::now();
  Result<std::string> read_back = hash_through_ring(engine_, ring, part_path_);
  if (!read_back) return read_back.take_error();
  if (*read_back != digest) return Error{"integrity: Vérification locale échouée"};
  uint64_t verify_ms = millis_since(verify_start);

  if (Status s = put_in_place(); !s) return s;
  records_.copied(index_, std::move(digest), copy_ms, verify_ms);
  return ok_status();
}

Status MediumCopy::check_free_space() {
  Result<uint64_t> free = free_space(engine_, folder_);
  if (!free) return free.take_error();
  if (*free < media_.size || *free - media_.size < kFreeSpaceMargin) {
    return Error{"disk: Espace disque insuffisant. Cache conservé."};
  }
  return ok_status();
}

Status MediumCopy::check_source_unchanged() {
  Result<FileMetadata> before = read_file_metadata(source_path_, /*follow_links=*/true);
  if (!before) return Error{"source: Support absent : " + media_.name};
  before_ = *before;
  if (before_.size != media_.size || read_modified_millis(before_) != media_.modified) {
    return Error{"integrity: La source a changé : " + media_.name};
  }
  return ok_status();
}

Status MediumCopy::copy_and_hash(BufferRing& ring, const std::atomic<bool>& stop) {
  constexpr int kWriter = 0;
  constexpr int kHasher = 1;
  ring.start(2);
  Status read_status;
  Status write_status;
  {
    Helpers helpers(engine_, ring);
    Status started = helpers.start([&] { read_status = read_source(ring, stop); });
    if (started) {
      started = helpers.start([&] {
        size_t size = 0;
        while (const char* buffer = ring.next_filled(kHasher, &size)) {
          hash_.update(buffer, size);
          ring.release(kHasher);
        }
      });
    }
    if (!started) return started;
    uint64_t offset = 0;
    size_t size = 0;
    while (const char* buffer = ring.next_filled(kWriter, &size)) {
      write_status = part_->write_all(buffer, size);
      if (!write_status) {
        ring.stop();
        break;
      }
      // Writing back as the copy goes keeps the disk busy from the first
      // buffer instead of leaving everything to the flush.
      part_->start_writeback(offset, size);
      offset += size;
      ring.release(kWriter);
    }
  }
  // A write fails on bytes read before anything the reader met after them.
  if (!write_status) return write_status;
  return read_status;
}

// On the reader thread: the interruption check, the read and the progress,
// in that order for every buffer, as a copy on one thread would do them.
Status MediumCopy::read_source(BufferRing& ring, const std::atomic<bool>& stop) {
  Status result;
  while (char* buffer = ring.next_to_fill()) {
    if (stop) {
      result = Error{std::string(kEarlierMediumFailed)};
      break;
    }
    if (result = check_interrupted(engine_, transfer_id_); !result) break;
    const EngineSeams& seams = engine_.seams;
    if (seams.before_source_read) seams.before_source_read(index_, bytes_read_);
    bool fail = seams.fail_source_read && seams.fail_source_read(index_, bytes_read_);
    Result<size_t> n = fail ? Error{""} : source_->read(buffer, kBufferSize);
    if (!n) {
      result = Error{"source: Support retiré pendant la copie"};
      break;
    }
    if (*n == 0) break;
    bytes_read_ += *n;
    ring.filled(*n);
    if (records_.due()) {
      if (result = records_.progress(done_ + bytes_read_); !result) break;
    }
  }
  ring.end();
  return result;
}

Status MediumCopy::check_source_after_copy() {
  Result<FileMetadata> after = read_file_metadata(source_path_, /*follow_links=*/true);
  if (!after) return Error{"source: Support retiré"};
  if (bytes_read_ != media_.size || after->size != before_.size ||
      read_modified_millis(*after) != read_modified_millis(before_)) {
    return Error{"integrity: Source modifiée pendant la copie"};
  }
  return ok_status();
}

// The renames; the folder is flushed before the medium's mark is written
// (CopyRecords), and the copy's data was flushed before its read-back.
Status MediumCopy::put_in_place() {
  std::error_code error;
  if (read_file_metadata(final_path_, /*follow_links=*/false)) {
    std::filesystem::path orphan = folder_ / (media_.id + ".orphan-" + new_uuid_v4());
    std::filesystem::rename(final_path_, orphan, error);
    if (error) return Error{error.message()};
  }
  std::filesystem::rename(part_path_, final_path_, error);
  if (error) return Error{error.message()};
  return ok_status();
}

// Finishes one medium's copy on a thread of its own while this thread copies
// the next medium, so that two cores hash at once: the next medium's source
// and this medium's copy read back. One medium is finished at a time, in the
// media's order, so the marks are added in that order, and nothing of a
// medium becomes final before its own checks pass. The finish of a medium
// has no check point, as when it runs on this thread.
class Finishing {
 public:
  explicit Finishing(Engine& engine) : engine_(engine), ring_(kCheckRingBuffers) {}
  ~Finishing() { (void)wait(); }
  Finishing(const Finishing&) = delete;
  Finishing& operator=(const Finishing&) = delete;

  // Starts finishing `copy`; the one before must have been waited for.
  Status start(std::unique_ptr<MediumCopy> copy) {
    copy_ = std::move(copy);
    Result<std::thread> thread = start_thread(engine_.seams, [this] {
      status_ = copy_->finish(ring_);
      if (!status_) failed_ = true;
    });
    if (!thread) {
      copy_.reset();
      return thread.take_error();
    }
    thread_ = std::move(*thread);
    return ok_status();
  }
  // Set once the medium being finished has failed.
  const std::atomic<bool>& failed() const { return failed_; }
  // Waits for the medium being finished, if any: its text.
  Status wait() {
    if (thread_.joinable()) thread_.join();
    copy_.reset();  // closes its source
    Status status = std::move(status_);
    status_ = ok_status();
    failed_ = false;
    return status;
  }

 private:
  Engine& engine_;
  BufferRing ring_;
  std::unique_ptr<MediumCopy> copy_;
  std::thread thread_;
  Status status_;
  std::atomic<bool> failed_ = false;
};

}  // namespace

uint128_t read_modified_millis(const FileMetadata& metadata) {
  // Counted in 128 bits: seconds × 1000 overflows 64 bits for last-write
  // times that some file systems can hold.
  if (metadata.modified_seconds < 0) return 0;
  return static_cast<uint128_t>(metadata.modified_seconds) * 1000 +
         metadata.modified_nanoseconds / 1000000;
}

Result<std::string> hash_file_sha256(const std::filesystem::path& path) {
  Result<File> file = File::open_for_reading(path);
  if (!file) return file.take_error();
  std::unique_ptr<char[]> buffer(new char[kBufferSize]());
  Sha256 hash;
  for (;;) {
    Result<size_t> n = file->read(buffer.get(), kBufferSize);
    if (!n) return n.take_error();
    if (*n == 0) return hash.finish_hex();
    hash.update(buffer.get(), *n);
  }
}

Result<CopyOutcome> copy_transfer_media(Engine& engine, std::string_view transfer_id) {
  if (Status s = check_interrupted(engine, transfer_id); !s) return s.take_error();
  Result<Transfer> transfer = load_transfer(engine, transfer_id);
  if (!transfer) return transfer.take_error();

  std::filesystem::path folder = engine.cache_root() / std::string(transfer_id);
  if (Status s = create_private_folders(folder); !s) return s.take_error();
  // The folder's own entry must be as durable as the copies recorded in it.
  if (Status s = flush_folder(engine.cache_root()); !s) return s.take_error();

  BufferRing ring(kCopyRingBuffers);
  CopyRecords records(engine, transfer_id, folder, transfer->files.size());
  Finishing finishing(engine);
  Status copied_all = [&]() -> Status {
    // A failure met here comes after the medium being finished: when that
    // medium failed too, its text is the run's, as when media are copied one
    // after the other.
    auto after_finishing = [&](Status failure) {
      Status earlier = finishing.wait();
      return earlier ? failure : earlier;
    };
    uint64_t done = 0;
    for (size_t index = 0; index < transfer->files.size(); ++index) {
      if (Status s = check_interrupted(engine, transfer_id); !s) return after_finishing(s);
      const Media& media = transfer->files[index];
      if (media.copied) {
        if (Status s = check_copied(engine, ring, media, folder / media.id); !s) {
          return after_finishing(s);
        }
      } else {
        // While this medium is copied, the next one's first bytes load, so
        // its copy does not begin by waiting for the card.
        if (index + 1 < transfer->files.size() && !transfer->files[index + 1].copied) {
          prefetch_file(path_from_record_text(transfer->files[index + 1].source));
        }
        auto copy =
            std::make_unique<MediumCopy>(engine, transfer_id, folder, records, index, media, done);
        if (Status s = copy->copy(ring, finishing.failed()); !s) return after_finishing(s);
        if (Status s = finishing.wait(); !s) return s;
        records.hold_progress_at(done + media.size);
        if (Status s = finishing.start(std::move(copy)); !s) return s;
      }
      if (records.due()) {
        if (Status s = records.write(); !s) return after_finishing(s);
      }
      done += media.size;
    }
    if (Status s = finishing.wait(); !s) return s;
    return records.write();
  }();
  if (!copied_all) {
    // What waits is true: media copied before the failure keep their marks.
    (void)records.write();
    return copied_all.take_error();
  }

  if (Status s = check_interrupted(engine, transfer_id); !s) return s.take_error();
  Result<Transfer> copied = load_transfer(engine, transfer_id);
  if (!copied) return copied.take_error();
  if (Status s = mark_all_copied(engine, transfer_id); !s) return s.take_error();
  if (Status s = set_transfer_status(engine, transfer_id, status::kReady, 0); !s) {
    return s.take_error();
  }
  return CopyOutcome{std::move(*copied), std::move(folder)};
}

}  // namespace tessel
