#include "engine/copy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <system_error>

#include "desktop/hashing.h"
#include "desktop/uuid.h"
#include "desktop/volumes.h"

namespace tessel {
namespace {

constexpr size_t kBufferSize = 1 << 20;
constexpr uint64_t kFreeSpaceMargin = 64ull << 20;
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

using Monotonic = std::chrono::steady_clock;

Error system_error(int code) {
  return Error{std::error_code(code, std::generic_category()).message()};
}
Error last_system_error() {
  return system_error(errno);
}

uint64_t millis_since(Monotonic::time_point start) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Monotonic::now() - start);
  return static_cast<uint64_t>(elapsed.count());
}

// Owns a file descriptor; closes it when it goes, unless close() did.
class File {
 public:
  File() = default;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens `path`; false with errno set on failure.
  bool open(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    return fd_ >= 0;
  }
  int fd() const { return fd_; }

  Status close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return last_system_error();
    return ok_status();
  }

 private:
  int fd_ = -1;
};

// One read(2), restarted when a signal interrupts it before any byte arrived.
ssize_t read_some(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

Status write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_system_error();
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return ok_status();
}

// Opens `path` (a file or a folder), flushes it to stable storage and closes it.
Status flush_path(const std::filesystem::path& path, int flags) {
  File file;
  if (!file.open(path, flags)) return last_system_error();
  if (::fsync(file.fd()) != 0) return last_system_error();
  return file.close();
}

Result<uint64_t> free_space(Engine& engine, const std::filesystem::path& folder) {
  if (engine.seams.free_space) return engine.seams.free_space(folder);
  return read_free_space(folder);
}

// A medium on record as copied: its cache file must still hash to `sha256`.
Status check_copied(const Media& media, const std::filesystem::path& final_path) {
  const std::string missing = "integrity: Copie locale absente ou modifiée : " + media.name;
  struct stat metadata;
  if (::stat(final_path.c_str(), &metadata) != 0 || !S_ISREG(metadata.st_mode)) {
    return Error{missing};
  }
  Result<std::string> hash = hash_file_sha256(final_path);
  if (!hash) return hash.take_error();
  if (*hash != media.sha256.value_or("")) return Error{missing};
  return ok_status();
}

class MediumCopy {
 public:
  MediumCopy(Engine& engine, std::string_view transfer_id, const std::filesystem::path& folder,
             size_t index, const Media& media, uint64_t done)
      : engine_(engine),
        transfer_id_(transfer_id),
        folder_(folder),
        index_(index),
        media_(media),
        done_(done),
        final_path_(folder / media.id),
        part_path_(folder / (media.id + ".part")) {}

  Status run();

 private:
  Status check_free_space();
  Status check_source_unchanged();
  // Reads the source once, writing the part file and hashing the same bytes.
  Status copy_and_hash(int source, int part, Sha256& hash);
  Status check_source_after_copy();
  Status put_in_place();

  Engine& engine_;
  std::string_view transfer_id_;
  const std::filesystem::path& folder_;
  size_t index_;
  const Media& media_;
  uint64_t done_;
  std::filesystem::path final_path_;
  std::filesystem::path part_path_;
  struct stat before_ = {};
  uint64_t bytes_read_ = 0;
};

Status MediumCopy::run() {
  if (Status s = set_transfer_status(engine_, transfer_id_, status::kCopying, done_); !s) return s;
  if (Status s = check_free_space(); !s) return s;
  if (Status s = check_source_unchanged(); !s) return s;

  Monotonic::time_point copy_start = Monotonic::now();
  File source;
  if (!source.open(media_.source, O_RDONLY)) return Error{"source: Lecture impossible"};
  File part;
  if (!part.open(part_path_, O_WRONLY | O_CREAT | O_TRUNC, 0666)) return last_system_error();

  Sha256 hash;
  if (Status s = copy_and_hash(source.fd(), part.fd(), hash); !s) return s;
  if (::fsync(part.fd()) != 0) return last_system_error();
  // The verification below must read what the storage holds, not the pages
  // the kernel still keeps from the writes; after fsync they are clean and
  // can be dropped.
  if (int code = ::posix_fadvise(part.fd(), 0, 0, POSIX_FADV_DONTNEED); code != 0) {
    return system_error(code);
  }
  if (Status s = part.close(); !s) return s;
  uint64_t copy_ms = millis_since(copy_start);

  if (Status s = check_source_after_copy(); !s) return s;

  std::string digest = hash.finish_hex();
  Monotonic::time_point verify_start = Monotonic::now();
  Result<std::string> read_back = hash_file_sha256(part_path_);
  if (!read_back) return read_back.take_error();
  if (*read_back != digest) return Error{"integrity: Vérification locale échouée"};
  uint64_t verify_ms = millis_since(verify_start);

  if (Status s = put_in_place(); !s) return s;
  return mark_media_copied(engine_, transfer_id_, index_, digest, copy_ms, verify_ms);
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
  if (::stat(media_.source.c_str(), &before_) != 0) {
    return Error{"source: Support absent : " + media_.name};
  }
  if (static_cast<uint64_t>(before_.st_size) != media_.size ||
      read_modified_millis(before_) != media_.modified) {
    return Error{"integrity: La source a changé : " + media_.name};
  }
  return ok_status();
}

Status MediumCopy::copy_and_hash(int source, int part, Sha256& hash) {
  std::unique_ptr<char[]> buffer(new char[kBufferSize]());
  Monotonic::time_point last_progress = Monotonic::now();
  for (;;) {
    if (Status s = check_interrupted(engine_, transfer_id_); !s) return s;
    const EngineSeams& seams = engine_.seams;
    if (seams.before_source_read) seams.before_source_read(index_, bytes_read_);
    bool fail = seams.fail_source_read && seams.fail_source_read(index_, bytes_read_);
    ssize_t n = fail ? -1 : read_some(source, buffer.get(), kBufferSize);
    if (n < 0) return Error{"source: Support retiré pendant la copie"};
    if (n == 0) return ok_status();
    if (Status s = write_all(part, buffer.get(), static_cast<size_t>(n)); !s) return s;
    hash.update(buffer.get(), static_cast<size_t>(n));
    bytes_read_ += static_cast<uint64_t>(n);
    if (Monotonic::now() - last_progress > kProgressInterval) {
      Status s = set_transfer_status(engine_, transfer_id_, status::kCopying, done_ + bytes_read_);
      if (!s) return s;
      // Taken after the write, so writes are spaced by more than the interval.
      last_progress = Monotonic::now();
    }
  }
}

Status MediumCopy::check_source_after_copy() {
  struct stat after;
  if (::stat(media_.source.c_str(), &after) != 0) return Error{"source: Support retiré"};
  if (bytes_read_ != media_.size || after.st_size != before_.st_size ||
      read_modified_millis(after) != read_modified_millis(before_)) {
    return Error{"integrity: Source modifiée pendant la copie"};
  }
  return ok_status();
}

Status MediumCopy::put_in_place() {
  struct stat existing;
  if (::lstat(final_path_.c_str(), &existing) == 0) {
    std::filesystem::path orphan = folder_ / (media_.id + ".orphan-" + new_uuid_v4());
    if (::rename(final_path_.c_str(), orphan.c_str()) != 0) return last_system_error();
  }
  if (::rename(part_path_.c_str(), final_path_.c_str()) != 0) return last_system_error();
  if (Status s = flush_path(final_path_, O_WRONLY); !s) return s;
  // A rename reaches the disk only with its folder: flush it before the
  // medium is recorded as copied, so no record outlives its file.
  return flush_path(folder_, O_RDONLY | O_DIRECTORY);
}

}  // namespace

uint128_t read_modified_millis(const struct stat& metadata) {
  // Counted in 128 bits: seconds × 1000 overflows 64 bits for last-write
  // times that some file systems can hold.
  if (metadata.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint128_t>(metadata.st_mtim.tv_sec) * 1000 +
         static_cast<uint64_t>(metadata.st_mtim.tv_nsec) / 1000000;
}

Result<std::string> hash_file_sha256(const std::filesystem::path& path) {
  File file;
  if (!file.open(path, O_RDONLY)) return last_system_error();
  std::unique_ptr<char[]> buffer(new char[kBufferSize]());
  Sha256 hash;
  for (;;) {
    ssize_t n = read_some(file.fd(), buffer.get(), kBufferSize);
    if (n < 0) return last_system_error();
    if (n == 0) return hash.finish_hex();
    hash.update(buffer.get(), static_cast<size_t>(n));
  }
}

Result<CopyOutcome> copy_transfer_media(Engine& engine, std::string_view transfer_id) {
  if (Status s = check_interrupted(engine, transfer_id); !s) return s.take_error();
  Result<Transfer> transfer = load_transfer(engine, transfer_id);
  if (!transfer) return transfer.take_error();

  std::filesystem::path folder = engine.cache_root() / std::string(transfer_id);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return Error{error.message()};
  // The folder's own entry must be as durable as the copies recorded in it.
  if (Status s = flush_path(engine.cache_root(), O_RDONLY | O_DIRECTORY); !s) {
    return s.take_error();
  }

  uint64_t done = 0;
  for (size_t index = 0; index < transfer->files.size(); ++index) {
    if (Status s = check_interrupted(engine, transfer_id); !s) return s.take_error();
    const Media& media = transfer->files[index];
    Status s = media.copied ? check_copied(media, folder / media.id)
                            : MediumCopy(engine, transfer_id, folder, index, media, done).run();
    if (!s) return s.take_error();
    done += media.size;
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
