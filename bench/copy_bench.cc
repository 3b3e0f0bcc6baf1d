// Throughput of the copy phase against `cat SRC > DST && sync DST && sha256sum
// DST`, run side by side on the same files: one file of 1 GiB, then 200 files
// of 5 MiB. Before `sha256sum` the baseline drops the destination's cached
// pages with `dd if=DST iflag=nocache count=0` (posix_fadvise DONTNEED, as
// the copy phase does before its read-back). The sources' cached pages are
// dropped before every timed run, so both read them from the disk.
//
// Where `sha256sum` has no use of the CPU's SHA instructions it is the
// baseline's bottleneck, so the same baseline is also run with
// `openssl dgst -sha256` (the digest code the copy phase uses) to compare
// with what the disk allows.
//
// Usage: copy_bench [work folder]   (default /work/copy_bench.<pid>; removed after)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "desktop/uuid.h"
#include "engine/commands.h"
#include "engine/copy.h"
#include "engine/engine.h"

namespace fs = std::filesystem;
using namespace tessel;

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr int kRounds = 3;

using Seconds = std::chrono::duration<double>;

// Writes `size` bytes of pseudo-random content and flushes them.
bool make_file(const fs::path& path, uint64_t size, uint32_t seed) {
  std::unique_ptr<uint32_t[]> block(new uint32_t[kMiB / 4]);
  uint32_t x = seed * 2654435761u + 1;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  for (uint64_t done = 0; done < size; done += kMiB) {
    for (size_t i = 0; i < kMiB / 4; ++i) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      block[i] = x;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(kMiB, size - done));
    if (::write(fd, block.get(), n) != static_cast<ssize_t>(n)) return false;
  }
  bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// Drops the cached pages of files already on disk.
void drop_cached(const std::vector<fs::path>& files) {
  for (const fs::path& path : files) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

Seconds run_baseline(const std::vector<fs::path>& sources, const fs::path& out,
                     const char* hash_command) {
  fs::create_directories(out);
  fs::path script = out.parent_path() / "baseline.sh";
  {
    std::ofstream s(script);
    s << "set -e\n";
    for (const fs::path& source : sources) {
      std::string dst = quoted(out / source.filename());
      s << "cat " << quoted(source) << " > " << dst << " && sync " << dst << " && dd if=" << dst
        << " iflag=nocache count=0 status=none && " << hash_command << " " << dst
        << " > /dev/null\n";
    }
  }
  auto start = std::chrono::steady_clock::now();
  int status = std::system(("bash " + quoted(script)).c_str());
  Seconds elapsed = std::chrono::steady_clock::now() - start;
  if (status != 0) {
    std::fprintf(stderr, "baseline failed\n");
    std::exit(1);
  }
  fs::remove_all(out);
  fs::remove(script);
  return elapsed;
}

Seconds run_pipeline(Engine& engine, const std::vector<fs::path>& sources) {
  std::vector<Media> media;
  for (const fs::path& source : sources) {
    struct stat metadata;
    if (::stat(source.c_str(), &metadata) != 0) std::exit(1);
    Media medium;
    medium.id = new_uuid_v4();
    medium.name = source.filename().string();
    medium.size = static_cast<uint64_t>(metadata.st_size);
    medium.source = fs::canonical(source).string();
    medium.modified = read_modified_millis(metadata);
    media.push_back(medium);
  }
  auto created = create_transfer(engine, new_uuid_v4(), media, std::nullopt, false);
  if (!created) {
    std::fprintf(stderr, "create_transfer: %s\n", created.error().c_str());
    std::exit(1);
  }
  std::string id = (*created)["transferId"].get<std::string>();
  auto start = std::chrono::steady_clock::now();
  auto copied = copy_transfer_media(engine, id);
  Seconds elapsed = std::chrono::steady_clock::now() - start;
  if (!copied) {
    std::fprintf(stderr, "copy_transfer_media: %s\n", copied.error().c_str());
    std::exit(1);
  }
  uint64_t copy_ms = 0;
  uint64_t verify_ms = 0;
  for (const Media& medium : copied->transfer.files) {
    copy_ms += medium.copyMs;
    verify_ms += medium.verifyMs;
  }
  std::printf("  pipeline: copy and flush %llu ms, read-back %llu ms\n",
              static_cast<unsigned long long>(copy_ms), static_cast<unsigned long long>(verify_ms));
  fs::remove_all(copied->cache_folder);
  return elapsed;
}

void measure(const char* label, Engine& engine, const std::vector<fs::path>& sources,
             const fs::path& out) {
  uint64_t bytes = 0;
  for (const fs::path& source : sources) bytes += fs::file_size(source);
  Seconds best_sha256sum = Seconds::max();
  Seconds best_openssl = Seconds::max();
  Seconds best_pipeline = Seconds::max();
  auto timed = [&](Seconds& best, auto run) {
    ::sync();
    drop_cached(sources);
    Seconds elapsed = run();
    best = std::min(best, elapsed);
    return elapsed.count();
  };
  for (int round = 0; round < kRounds; ++round) {
    double sha256sum =
        timed(best_sha256sum, [&] { return run_baseline(sources, out, "sha256sum"); });
    double pipeline = timed(best_pipeline, [&] { return run_pipeline(engine, sources); });
    double openssl =
        timed(best_openssl, [&] { return run_baseline(sources, out, "openssl dgst -sha256"); });
    std::printf("%s round %d: baseline %.2f s, pipeline %.2f s, openssl baseline %.2f s\n", label,
                round + 1, sha256sum, pipeline, openssl);
  }
  double mib = static_cast<double>(bytes) / kMiB;
  double pipeline_rate = mib / best_pipeline.count();
  double sha256sum_rate = mib / best_sha256sum.count();
  double openssl_rate = mib / best_openssl.count();
  std::printf(
      "%s (%.0f MiB, best of %d): pipeline %.0f MiB/s; baseline %.0f MiB/s, ratio %.2f; "
      "openssl baseline %.0f MiB/s, ratio %.2f\n",
      label, mib, kRounds, pipeline_rate, sha256sum_rate, pipeline_rate / sha256sum_rate,
      openssl_rate, pipeline_rate / openssl_rate);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root = argc > 1 ? fs::path(argv[1])
                           : fs::path("/work") / ("copy_bench." + std::to_string(::getpid()));
  fs::create_directories(root / "src" / "small");

  std::vector<fs::path> large = {root / "src" / "large.bin"};
  std::vector<fs::path> small;
  bool made = make_file(large[0], 1024 * kMiB, 1);
  for (int i = 0; made && i < 200; ++i) {
    small.push_back(root / "src" / "small" / ("clip" + std::to_string(i) + ".bin"));
    made = make_file(small.back(), 5 * kMiB, 100 + i);
  }
  if (!made) {
    std::fprintf(stderr, "cannot write the sources under %s\n", root.c_str());
    return 1;
  }

  Config config{std::string(kTestEnvironment), "http://127.0.0.1:9", "http://127.0.0.1:9", true};
  auto engine = make_engine(root / "state", config, std::string(32, 'k'));
  if (!engine) {
    std::fprintf(stderr, "make_engine: %s\n", engine.error().c_str());
    return 1;
  }

  measure("1 x 1 GiB", **engine, large, root / "baseline");
  measure("200 x 5 MiB", **engine, small, root / "baseline");

  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory of the bench process: %ld KiB\n", usage.ru_maxrss);

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
