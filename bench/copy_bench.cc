// Throughput of the copy phase against `cat SRC > DST && sync DST && openssl
// dgst -sha256 DST`, run side by side on the same files: one file of 1 GiB,
// then 200 files of 5 MiB. Before `openssl` the baseline drops the
// destination's cached pages with `dd if=DST iflag=nocache count=0`
// (posix_fadvise DONTNEED, as the copy phase does before its read-back), so
// both read the copy back from the disk. The `openssl` command and the copy
// phase hash with the same OpenSSL, so both use the CPU's SHA instructions or
// neither does (see below). A third run writes the same bytes from
// memory and flushes them (write + fsync): what the disk allows for writing.
// A fourth does the same and then reads each file back from the disk and
// hashes it (write + fsync + read-back): the least any copy that is verified
// from the storage after its flush must do, so its speed against write +
// fsync is the best ratio such a copy can reach on this disk.
// The sources' cached pages are dropped before every timed run. Rounds are
// interleaved; each figure is the median of the rounds with min and max.
// The peak resident memory (VmHWM) is reset before each copy phase and read
// after it.
//
// SHA-256 sets the pace on CPUs without SHA instructions. The run prints
// whether the CPU has them and whether OpenSSL uses them, and the speed of
// one hash pass over memory. When they are in use, the same rounds then run
// again in a child process with OPENSSL_ia32cap set to turn them off (the SHA
// bit of the extended feature word), which gives the slow case on any CPU.
//
// Usage: copy_bench [rounds] [work folder] [large|small]
//        (default 5 rounds in /work/copy_bench.<pid>, removed after; both sets)
#include <cpuid.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "desktop/hashing.h"
#include "desktop/uuid.h"
#include "engine/commands.h"
#include "engine/copy.h"
#include "engine/engine.h"

namespace fs = std::filesystem;
using namespace tessel;

namespace {

constexpr uint64_t kMiB = 1 << 20;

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
    Result<FileMetadata> metadata = read_file_metadata(source, /*follow_links=*/true);
    if (!metadata) std::exit(1);
    Media medium;
    medium.id = new_uuid_v4();
    medium.name = source.filename().string();
    medium.size = metadata->size;
    medium.source = fs::canonical(source).string();
    medium.modified = read_modified_millis(*metadata);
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

// Writes the bytes of `sources` from memory into files under `out` and
// flushes each: the disk's buffered write + fsync speed. With `read_back`,
// each file's pages are then dropped and the file is read back and hashed.
Seconds run_write(const std::vector<fs::path>& sources, const fs::path& out, bool read_back) {
  fs::create_directories(out);
  std::unique_ptr<char[]> block(new char[kMiB]);
  for (size_t i = 0; i < kMiB; ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
  auto start = std::chrono::steady_clock::now();
  for (const fs::path& source : sources) {
    uint64_t size = fs::file_size(source);
    fs::path dst = out / source.filename();
    int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::exit(1);
    for (uint64_t done = 0; done < size; done += kMiB) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kMiB, size - done));
      if (::write(fd, block.get(), n) != static_cast<ssize_t>(n)) std::exit(1);
    }
    if (::fsync(fd) != 0) std::exit(1);
    if (read_back) {
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      if (!hash_file_sha256(dst)) std::exit(1);
    }
    ::close(fd);
  }
  Seconds elapsed = std::chrono::steady_clock::now() - start;
  fs::remove_all(out);
  return elapsed;
}

// VmHWM of this process in KiB, from /proc/self/status.
long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void reset_peak_resident() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Summary {
  double median, min, max;
};

Summary summarize(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

void measure(const char* label, int rounds, Engine& engine, const std::vector<fs::path>& sources,
             const fs::path& out) {
  uint64_t bytes = 0;
  for (const fs::path& source : sources) bytes += fs::file_size(source);
  std::vector<double> baseline, pipeline, write, verified, to_baseline, to_write, to_verified,
      verified_to_write;
  long peak_kib = 0;
  auto timed = [&](auto run) {
    ::sync();
    drop_cached(sources);
    return run().count();
  };
  for (int round = 0; round < rounds; ++round) {
    baseline.push_back(timed([&] { return run_baseline(sources, out, "openssl dgst -sha256"); }));
    long resident_before = peak_resident_kib();
    reset_peak_resident();
    pipeline.push_back(timed([&] { return run_pipeline(engine, sources); }));
    peak_kib = std::max(peak_kib, peak_resident_kib());
    write.push_back(timed([&] { return run_write(sources, out, false); }));
    verified.push_back(timed([&] { return run_write(sources, out, true); }));
    to_baseline.push_back(baseline.back() / pipeline.back());
    to_write.push_back(write.back() / pipeline.back());
    to_verified.push_back(verified.back() / pipeline.back());
    verified_to_write.push_back(write.back() / verified.back());
    std::printf(
        "%s round %d: baseline %.2f s, pipeline %.2f s, write+fsync %.2f s, "
        "write+fsync+read-back %.2f s; pipeline/baseline speed %.2f, pipeline/write speed %.2f "
        "(VmHWM before %ld KiB)\n",
        label, round + 1, baseline.back(), pipeline.back(), write.back(), verified.back(),
        to_baseline.back(), to_write.back(), resident_before);
    std::fflush(stdout);
  }
  double mib = static_cast<double>(bytes) / kMiB;
  Summary p = summarize(pipeline), b = summarize(baseline), w = summarize(write);
  Summary v = summarize(verified), rb = summarize(to_baseline), rw = summarize(to_write);
  Summary rv = summarize(to_verified), vw = summarize(verified_to_write);
  std::printf("%s (%.0f MiB), median of %d rounds (min, max):\n", label, mib, rounds);
  std::printf("  pipeline %.2f s (%.2f, %.2f) = %.0f MiB/s\n", p.median, p.min, p.max,
              mib / p.median);
  std::printf("  cat + sync + openssl dgst %.2f s (%.2f, %.2f); speed ratio %.2f (%.2f, %.2f)\n",
              b.median, b.min, b.max, rb.median, rb.min, rb.max);
  std::printf("  write + fsync %.2f s (%.2f, %.2f); speed ratio %.2f (%.2f, %.2f)\n", w.median,
              w.min, w.max, rw.median, rw.min, rw.max);
  std::printf(
      "  write + fsync + read-back %.2f s (%.2f, %.2f); speed ratio %.2f (%.2f, %.2f); "
      "its own speed against write + fsync %.2f (%.2f, %.2f)\n",
      v.median, v.min, v.max, rv.median, rv.min, rv.max, vw.median, vw.min, vw.max);
  std::printf("  peak resident memory during the copy phase: %.1f MiB\n", peak_kib / 1024.0);
}

// OpenSSL's switch that turns the SHA instructions off.
constexpr char kShaOff[] = ":~0x20000000";

bool cpu_has_sha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29)) != 0;
}

// Whether OPENSSL_ia32cap leaves OpenSSL the SHA bit of the extended word:
// "~MASK" after the colon clears MASK's bits, a plain value replaces the word.
bool openssl_may_use_sha() {
  const char* cap = std::getenv("OPENSSL_ia32cap");
  const char* extended = cap ? std::strchr(cap, ':') : nullptr;
  if (extended == nullptr || extended[1] == '\0') return true;
  bool clear = extended[1] == '~';
  unsigned long long word = std::strtoull(extended + (clear ? 2 : 1), nullptr, 0);
  bool bit = (word & (1ull << 29)) != 0;
  return clear ? !bit : bit;
}

std::string cpu_model() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown CPU";
}

// MiB/s of one SHA-256 pass over 256 MiB in memory, through the digest the
// copy phase uses, in pieces of 1 MiB.
double hash_speed() {
  std::unique_ptr<char[]> block(new char[kMiB]);
  for (size_t i = 0; i < kMiB; ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
  Sha256 hash;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 256; ++i) hash.update(block.get(), kMiB);
  (void)hash.finish_hex();
  Seconds elapsed = std::chrono::steady_clock::now() - start;
  return 256 / elapsed.count();
}

// This program again, with the same arguments and the SHA instructions off.
int run_without_sha(char** argv) {
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) {
    ::setenv("OPENSSL_ia32cap", kShaOff, 1);
    ::execv("/proc/self/exe", argv);
    std::_Exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool has_sha = cpu_has_sha();
  const bool uses_sha = has_sha && openssl_may_use_sha();
  const double speed = hash_speed();
  std::printf("CPU: %s; SHA instructions: %s\n", cpu_model().c_str(),
              !has_sha   ? "absent"
              : uses_sha ? "present, in use"
                         : "present, turned off (OPENSSL_ia32cap)");
  std::printf("SHA-256, one pass in memory: %.0f MiB/s (1 GiB in %.2f s)\n", speed, 1024 / speed);
  std::fflush(stdout);

  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  fs::path root = argc > 2 ? fs::path(argv[2])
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

  const std::string only = argc > 3 ? argv[3] : "";
  if (only != "small") measure("1 x 1 GiB", rounds, **engine, large, root / "baseline");
  if (only != "large") measure("200 x 5 MiB", rounds, **engine, small, root / "baseline");

  std::error_code ignored;
  fs::remove_all(root, ignored);
  if (uses_sha) {
    std::printf("\nThe same rounds with the SHA instructions turned off (OPENSSL_ia32cap=%s):\n",
                kShaOff);
    return run_without_sha(argv);
  }
  return 0;
}
