// Record work against the number of media, measured two ways.
//
// 1. Copy phases: one transfer of 10,000 small media, against the same 10,000
//    files copied as 50 transfers of 200 media, and against the same bytes in
//    one transfer of 200 media 50 times larger. The first two do the same
//    file work (same files, same flushes), so what separates them is the
//    record work that grows with the size of the record; the third shows
//    what the per-file work costs. The sources' cached pages are dropped
//    before every timed run. On a shared disk the flushes make these times
//    noisy, hence:
// 2. Record work alone: the record calls that the copy phase makes for each
//    medium (interruption checks before the medium and before each read,
//    the grouped progress and mark, the grouped writes when due), made at
//    the pace of the copies measured in 1, and the time spent inside them
//    summed, for one transfer of 10,000 media and for 50 of 200. Its share
//    of the copy phase is what the record work adds to it.
//
// Rounds are interleaved; each line gives the median with min and max.
//
// Usage: media_count_bench [rounds] [work folder]
//        (default 5 rounds in /work/media_count_bench.<pid>; removed after)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/uuid.h"
#include "engine/commands.h"
#include "engine/copy.h"
#include "engine/engine.h"
#include "engine/update_group.h"

namespace fs = std::filesystem;
using namespace tessel;

namespace {

constexpr size_t kMany = 10000;
constexpr size_t kFew = 200;
constexpr uint64_t kSmall = 16 << 10;
constexpr uint64_t kLarge = kSmall * (kMany / kFew);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "media_count_bench: %s\n", what.c_str());
  std::exit(1);
}

void make_file(const fs::path& path, uint64_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) die("write");
  ::close(fd);
}

void drop_cached(const std::vector<Media>& media) {
  ::sync();
  for (const Media& m : media) {
    int fd = ::open(m.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

std::vector<Media> list_files(const fs::path& folder, size_t count, uint64_t size, uint32_t seed) {
  fs::create_directories(folder);
  std::vector<Media> media;
  for (size_t i = 0; i < count; ++i) {
    fs::path path = folder / ("DJI_" + std::to_string(i) + ".JPG");
    make_file(path, size, seed + static_cast<uint32_t>(i));
    Result<FileMetadata> metadata = read_file_metadata(path, /*follow_links=*/true);
    if (!metadata) die("stat");
    Media m;
    m.id = new_uuid_v4();
    m.name = "DCIM/100MEDIA/" + path.filename().string();
    m.size = size;
    m.source = path.string();
    m.modified = read_modified_millis(*metadata);
    media.push_back(m);
  }
  return media;
}

// The media of `media` from `first`, at most `count` of them, with new ids.
std::vector<Media> media_part(const std::vector<Media>& media, size_t first, size_t count) {
  std::vector<Media> part(media.begin() + first,
                          media.begin() + std::min(media.size(), first + count));
  for (Media& m : part) m.id = new_uuid_v4();
  return part;
}

// A new transfer of `part`; its id.
std::string create_for(Engine& engine, const std::vector<Media>& part) {
  auto created = create_transfer(engine, new_uuid_v4(), part, std::nullopt, false);
  if (!created) die(created.error());
  return (*created)["transferId"].get<std::string>();
}

// Copies `media` as transfers of `per_transfer` media; the seconds of the
// copy phases alone (creation and clean-up are not timed).
double copy_as(Engine& engine, const std::vector<Media>& media, size_t per_transfer) {
  std::vector<std::string> ids;
  for (size_t first = 0; first < media.size(); first += per_transfer) {
    ids.push_back(create_for(engine, media_part(media, first, per_transfer)));
  }
  drop_cached(media);
  auto start = std::chrono::steady_clock::now();
  for (const std::string& id : ids) {
    auto copied = copy_transfer_media(engine, id);
    if (!copied) die(copied.error());
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const std::string& id : ids) fs::remove_all(engine.cache_root() / id);
  return seconds;
}

// The copy phase's record calls for `media` as transfers of `per_transfer`
// media, one medium every `pace` (the time a copy takes); the seconds spent
// inside the record calls.
double record_work_as(Engine& engine, const std::vector<Media>& media, size_t per_transfer,
                      std::chrono::duration<double> pace) {
  using Clock = std::chrono::steady_clock;
  std::chrono::duration<double> inside{0};
  auto timed = [&](auto call) {
    auto start = Clock::now();
    call();
    inside += Clock::now() - start;
  };
  for (size_t first = 0; first < media.size(); first += per_transfer) {
    std::vector<Media> part = media_part(media, first, per_transfer);
    const std::string id = create_for(engine, part);
    UpdateGroup group(engine, id, part.size());
    uint64_t done = 0;
    auto next = Clock::now();
    for (size_t index = 0; index < part.size(); ++index) {
      timed([&] {
        if (Status s = check_interrupted(engine, id); !s) die(s.error());
        group.add(status_change(status::kCopying, done));
        if (group.due()) {
          if (Status s = group.write(); !s) die(s.error());
        }
        // Before the read of the medium and before the read that finds its end.
        for (int read = 0; read < 2; ++read) {
          if (Status s = check_interrupted(engine, id); !s) die(s.error());
        }
        group.add(media_copied_change(index, std::string(64, 'a'), 1, 1));
        if (group.due()) {
          if (Status s = group.write(); !s) die(s.error());
        }
      });
      done += part[index].size;
      next += std::chrono::duration_cast<Clock::duration>(pace);
      std::this_thread::sleep_until(next);
    }
    timed([&] {
      if (Status s = group.write(); !s) die(s.error());
    });
  }
  return inside.count();
}

struct Summary {
  double median, min, max;
};

Summary summarize(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  fs::path root = argc > 2
                      ? fs::path(argv[2])
                      : fs::path("/work") / ("media_count_bench." + std::to_string(::getpid()));
  std::vector<Media> many = list_files(root / "many", kMany, kSmall, 1);
  std::vector<Media> few = list_files(root / "few", kFew, kLarge, 50000);

  Config config{std::string(kTestEnvironment), "http://127.0.0.1:9", "http://127.0.0.1:9", true};
  auto engine = make_engine(root / "state", config, std::string(32, 'k'));
  if (!engine) die(engine.error());

  std::vector<double> one_large_record, small_records, few_media;
  for (int round = 0; round < rounds; ++round) {
    one_large_record.push_back(copy_as(**engine, many, kMany));
    small_records.push_back(copy_as(**engine, many, kFew));
    few_media.push_back(copy_as(**engine, few, kFew));
    std::printf("round %d: 1 x %zu media %.2f s, %zu x %zu media %.2f s, 1 x %zu media %.2f s\n",
                round + 1, kMany, one_large_record.back(), kMany / kFew, kFew, small_records.back(),
                kFew, few_media.back());
    std::fflush(stdout);
  }
  // The pace of the copies: the median time per medium of the 200-media transfers.
  const std::chrono::duration<double> pace(summarize(small_records).median / kMany);
  std::vector<double> work_large, work_small;
  for (int round = 0; round < rounds; ++round) {
    work_large.push_back(record_work_as(**engine, many, kMany, pace));
    work_small.push_back(record_work_as(**engine, many, kFew, pace));
    std::printf("record work round %d: 1 x %zu media %.3f s, %zu x %zu media %.3f s\n", round + 1,
                kMany, work_large.back(), kMany / kFew, kFew, work_small.back());
    std::fflush(stdout);
  }

  Summary large = summarize(one_large_record);
  Summary small = summarize(small_records);
  Summary same_bytes = summarize(few_media);
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) ratios.push_back(one_large_record[i] / small_records[i]);
  Summary ratio = summarize(ratios);
  const double mb = static_cast<double>(kMany * kSmall) / 1e6;
  std::printf("%.0f MB in %zu media of %llu KiB, median of %d rounds (min, max):\n", mb, kMany,
              static_cast<unsigned long long>(kSmall >> 10), rounds);
  std::printf("  1 transfer of %zu media:   %.2f s (%.2f, %.2f), %.2f ms per medium\n", kMany,
              large.median, large.min, large.max, 1000 * large.median / kMany);
  std::printf("  %zu transfers of %zu media:  %.2f s (%.2f, %.2f), %.2f ms per medium\n",
              kMany / kFew, kFew, small.median, small.min, small.max, 1000 * small.median / kMany);
  std::printf("  1 x %zu against %zu x %zu, per round: %+.1f%% (%+.1f%%, %+.1f%%)\n", kMany,
              kMany / kFew, kFew, 100 * (ratio.median - 1), 100 * (ratio.min - 1),
              100 * (ratio.max - 1));
  const double copy_phase = pace.count() * kMany;
  Summary wl = summarize(work_large), ws = summarize(work_small);
  std::printf("record work alone, at %.2f ms per medium (a copy phase of %.1f s):\n",
              1000 * pace.count(), copy_phase);
  std::printf(
      "  1 transfer of %zu media:   %.3f s (%.3f, %.3f) = %.1f%% of the copy phase, "
      "%.3f ms per medium\n",
      kMany, wl.median, wl.min, wl.max, 100 * wl.median / copy_phase, 1000 * wl.median / kMany);
  std::printf(
      "  %zu transfers of %zu media:  %.3f s (%.3f, %.3f) = %.1f%% of the copy phase, "
      "%.3f ms per medium\n",
      kMany / kFew, kFew, ws.median, ws.min, ws.max, 100 * ws.median / copy_phase,
      1000 * ws.median / kMany);
  std::printf("  same bytes in 1 transfer of %zu media of %llu KiB: %.2f s (%.2f, %.2f)\n", kFew,
              static_cast<unsigned long long>(kLarge >> 10), same_bytes.median, same_bytes.min,
              same_bytes.max);

  engine = Error{""};  // close the queue before removing its folder
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
