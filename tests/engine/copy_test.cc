#include "engine/copy.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../desktop/private_modes.h"
#include "desktop/hashing.h"
#include "desktop/uuid.h"
#include "engine/commands.h"
#include "engine/engine.h"
#include "engine/worker.h"
#include "engine_fixture.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using testing::pattern;
using testing::read_file;
using testing::write_file;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kMargin = 64 * kMiB;
const char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct stat stat_of(const fs::path& path) {
  struct stat metadata = {};
  EXPECT_EQ(::stat(path.c_str(), &metadata), 0) << path;
  return metadata;
}

// Sets a file's last-write time, leaving its content alone.
void set_mtime(const fs::path& path, int64_t seconds, int64_t nanoseconds) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void shift_mtime_by_1ms(const fs::path& path) {
  struct stat metadata = stat_of(path);
  int64_t nanoseconds = metadata.st_mtim.tv_nsec + 1000000;
  set_mtime(path, metadata.st_mtim.tv_sec + nanoseconds / 1000000000, nanoseconds % 1000000000);
}

// Changes the length by `delta` bytes and puts the last-write time back.
void resize_keeping_mtime(const fs::path& path, int64_t delta) {
  struct stat metadata = stat_of(path);
  ASSERT_EQ(::truncate(path.c_str(), metadata.st_size + delta), 0);
  set_mtime(path, metadata.st_mtim.tv_sec, metadata.st_mtim.tv_nsec);
}

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class CopyTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    fs::create_directories(root() / "card");
  }

  // Writes a file on the card, with a fixed last-write time, and lists it.
  Media listed(const std::string& name, std::string_view content) {
    fs::path path = root() / "card" / name;
    write_file(path, content);
    set_mtime(path, 1700000000, 123456789);
    return testing::media_of_file(path, name);
  }

  std::string create(const std::vector<Media>& media) {
    auto reply = create_transfer(*engine_, new_uuid_v4(), media, std::nullopt, false);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? (*reply)["transferId"].get<std::string>() : std::string();
  }

  Transfer load(const std::string& id) { return testing::loaded_transfer(*engine_, id); }

  std::string copy_error(const std::string& id) {
    auto outcome = copy_transfer_media(*engine_, id);
    return outcome ? "(copied)" : outcome.error();
  }

  fs::path folder(const std::string& id) { return engine_->cache_root() / id; }
};

TEST_F(CopyTest, CopiesVerifiesAndRecordsEveryMedium) {
  std::vector<std::string> contents = {"", "abc", pattern(2 * kMiB + 17)};
  std::vector<Media> media = {listed("empty.jpg", contents[0]), listed("a.jpg", contents[1]),
                              listed("long.mp4", contents[2])};
  std::string id = create(media);

  auto outcome = copy_transfer_media(*engine_, id);
  ASSERT_TRUE(outcome) << outcome.error();

  EXPECT_EQ(outcome->cache_folder, folder(id));
  Transfer stored = load(id);
  EXPECT_EQ(stored.status, "ready");
  EXPECT_EQ(stored.copiedBytes, stored.totalBytes);
  EXPECT_EQ(outcome->transfer.files, stored.files);
  std::vector<std::string> names;
  for (size_t i = 0; i < media.size(); ++i) {
    const Media& copied = stored.files[i];
    EXPECT_TRUE(copied.copied);
    EXPECT_EQ(copied.sha256, hash_sha256_hex(contents[i]));
    EXPECT_EQ(read_file(folder(id) / copied.id), contents[i]);
    names.push_back(copied.id);
  }
  EXPECT_EQ(stored.files[0].sha256, kEmptySha256);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(folder_entries(folder(id)), names);  // no part file left behind
}

TEST_F(CopyTest, RerunHashesCopiedMediaWithoutCopyingThem) {
  std::string id = create({listed("a.jpg", "abc"), listed("b.jpg", pattern(kMiB + 1))});
  ASSERT_EQ(copy_error(id), "(copied)");
  ASSERT_TRUE(update_transfer(*engine_, id, [](Transfer& t) { t.copiedBytes = 0; }));
  Transfer before = load(id);
  ino_t inode = stat_of(folder(id) / before.files[1].id).st_ino;
  int reads = 0;
  engine_->seams.before_source_read = [&](size_t, uint64_t) { ++reads; };

  ASSERT_EQ(copy_error(id), "(copied)");

  Transfer after = load(id);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(after.files, before.files);
  EXPECT_EQ(after.copiedBytes, after.totalBytes);
  EXPECT_EQ(after.status, "ready");
  EXPECT_EQ(stat_of(folder(id) / before.files[1].id).st_ino, inode);
}

TEST_F(CopyTest, CopiedMediumWhoseCacheFileChangedFails) {
  struct Case {
    const char* what;
    std::function<void(Engine&, const std::string& id, const fs::path& copy)> damage;
  };
  const Case cases[] = {
      {"deleted", [](Engine&, const std::string&, const fs::path& copy) { fs::remove(copy); }},
      {"replaced by a folder",
       [](Engine&, const std::string&, const fs::path& copy) {
         fs::remove(copy);
         fs::create_directory(copy);
       }},
      {"one byte altered",
       [](Engine&, const std::string&, const fs::path& copy) {
         std::string bytes = read_file(copy);
         bytes[bytes.size() / 2] ^= 1;
         write_file(copy, bytes);
       }},
      {"no hash on record",
       [](Engine& engine, const std::string& id, const fs::path&) {
         ASSERT_TRUE(update_transfer(engine, id, [](Transfer& t) { t.files[1].sha256.reset(); }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = create({listed("a.jpg", "abc"), listed("clip.mp4", pattern(1000))});
    ASSERT_EQ(copy_error(id), "(copied)");
    c.damage(*engine_, id, folder(id) / load(id).files[1].id);
    EXPECT_EQ(copy_error(id), "integrity: Copie locale absente ou modifiée : clip.mp4");
  }
}

TEST_F(CopyTest, FreeSpaceMustCoverSizeAndMargin) {
  struct Case {
    uint64_t free_over_size;
    bool remove_source;
    const char* expected;
  };
  const Case cases[] = {
      {kMargin, false, "(copied)"},
      // Checked before the source is looked at: a missing source does not show.
      {kMargin - 1, true, "disk: Espace disque insuffisant. Cache conservé."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free_over_size);
    Media media = listed("a.jpg", "0123456789");
    std::string id = create({media});
    std::vector<fs::path> asked;
    engine_->seams.free_space = [&](const fs::path& path) -> Result<uint64_t> {
      asked.push_back(path);
      return media.size + c.free_over_size;
    };
    if (c.remove_source) fs::remove(media.source);

    EXPECT_EQ(copy_error(id), c.expected);
    EXPECT_EQ(asked, std::vector<fs::path>{folder(id)});
    EXPECT_FALSE(fs::exists(folder(id) / (media.id + ".part")));
  }
}

TEST_F(CopyTest, SourceIsCheckedAgainstItsListingBeforeTheCopy) {
  struct Case {
    const char* what;
    std::string content;
    std::function<void(const fs::path&)> change;
    const char* expected;
  };
  const Case cases[] = {
      {"one byte longer", "abcdef", [](const fs::path& p) { resize_keeping_mtime(p, 1); },
       "integrity: La source a changé : m.jpg"},
      {"one byte shorter", "abcdef", [](const fs::path& p) { resize_keeping_mtime(p, -1); },
       "integrity: La source a changé : m.jpg"},
      {"touched by 1 ms", "abcdef", shift_mtime_by_1ms, "integrity: La source a changé : m.jpg"},
      {"missing", "abcdef", [](const fs::path& p) { fs::remove(p); },
       "source: Support absent : m.jpg"},
      {"cannot be opened", "",
       [](const fs::path& p) {
         // A socket: its metadata matches the empty listing, but open fails.
         struct stat listed = stat_of(p);
         fs::remove(p);
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address = {};
         address.sun_family = AF_UNIX;
         ASSERT_LT(p.string().size(), sizeof(address.sun_path));
         std::strcpy(address.sun_path, p.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
         ::close(fd);
         set_mtime(p, listed.st_mtim.tv_sec, listed.st_mtim.tv_nsec);
       },
       "source: Lecture impossible"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Media media = listed("m.jpg", c.content);
    std::string id = create({media, listed("after.jpg", "x")});
    c.change(media.source);

    EXPECT_EQ(copy_error(id), c.expected);
    EXPECT_EQ(folder_entries(folder(id)), std::vector<std::string>{});
    EXPECT_FALSE(load(id).files[0].copied);
  }
}

// The next medium's first bytes are asked for while a medium is copied,
// before any of the next one's checks: a next source that became a pipe must
// neither hold up that copy nor keep its own check from answering.
TEST_F(CopyTest, NextSourceThatBecameAPipeDoesNotHoldUpTheCopy) {
  Media first = listed("a.jpg", "abc");
  Media next = listed("b.jpg", "x");
  std::string id = create({first, next});
  fs::remove(next.source);
  ASSERT_EQ(::mkfifo(next.source.c_str(), 0600), 0);

  EXPECT_EQ(copy_error(id), "integrity: La source a changé : b.jpg");
  Transfer after = load(id);
  EXPECT_TRUE(after.files[0].copied);
  EXPECT_FALSE(after.files[1].copied);
}

TEST_F(CopyTest, SourceThatChangesOrGoesDuringTheCopyFails) {
  constexpr uint64_t size = 3 * kMiB;
  using Arrange = std::function<void(EngineSeams&, const fs::path& source)>;
  // Acts on the source before the read at each offset.
  auto before_read = [](std::function<void(const fs::path&, uint64_t offset)> act) -> Arrange {
    return [act](EngineSeams& seams, const fs::path& source) {
      seams.before_source_read = [act, source](size_t, uint64_t offset) { act(source, offset); };
    };
  };
  const char* modified = "integrity: Source modifiée pendant la copie";
  struct Case {
    const char* what;
    Arrange arrange;
    const char* expected;
  };
  const Case cases[] = {
      {"grows", before_read([](const fs::path& p, uint64_t offset) {
         if (offset == kMiB) std::ofstream(p, std::ios::app) << 'x';
       }),
       modified},
      {"shrinks", before_read([](const fs::path& p, uint64_t offset) {
         if (offset == kMiB) fs::resize_file(p, 2 * kMiB);
       }),
       modified},
      {"touched", before_read([](const fs::path& p, uint64_t offset) {
         if (offset == kMiB) shift_mtime_by_1ms(p);
       }),
       modified},
      {"read past its listed length, then put back with its time",
       before_read([](const fs::path& p, uint64_t offset) {
         if (offset == kMiB) resize_keeping_mtime(p, kMiB);
         if (offset == 4 * kMiB) resize_keeping_mtime(p, -static_cast<int64_t>(kMiB));
       }),
       modified},
      {"one byte shorter after the last read, time kept",
       before_read([](const fs::path& p, uint64_t offset) {
         if (offset == size) resize_keeping_mtime(p, -1);
       }),
       modified},
      {"replaced by a file of the same length", before_read([](const fs::path& p, uint64_t offset) {
         if (offset != kMiB) return;
         write_file(p.string() + ".new", pattern(size, 9));
         fs::rename(p.string() + ".new", p);
       }),
       modified},
      {"removed", before_read([](const fs::path& p, uint64_t offset) {
         if (offset == kMiB) fs::remove(p);
       }),
       "source: Support retiré"},
      {"read fails",
       [](EngineSeams& seams, const fs::path&) {
         seams.fail_source_read = [](size_t, uint64_t offset) { return offset == 2 * kMiB; };
       },
       "source: Support retiré pendant la copie"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Media media = listed("v.mp4", pattern(size));
    std::string id = create({media});
    engine_->seams.before_source_read = nullptr;
    engine_->seams.fail_source_read = nullptr;
    c.arrange(engine_->seams, media.source);

    EXPECT_EQ(copy_error(id), c.expected);
    EXPECT_FALSE(load(id).files[0].copied);
    EXPECT_EQ(folder_entries(folder(id)), std::vector<std::string>{media.id + ".part"});
  }
}

// Under the usual umask 022 the transfer's folder, the verified copies and a
// part file left by a failed read are still of the user alone.
TEST_F(CopyTest, CopiesAndTheirFolderAreTheUsersAlone) {
  testing::UmaskScope umask(022);
  std::vector<Media> media = {listed("a.jpg", "aaa"), listed("b.mp4", pattern(2 * kMiB))};
  std::string id = create(media);
  engine_->seams.fail_source_read = [](size_t index, uint64_t offset) {
    return index == 1 && offset == kMiB;
  };
  EXPECT_EQ(copy_error(id), "source: Support retiré pendant la copie");
  EXPECT_EQ(testing::mode_of(folder(id)), "0700");
  EXPECT_EQ(testing::mode_of(folder(id) / media[0].id), "0600");
  EXPECT_EQ(testing::mode_of(folder(id) / (media[1].id + ".part")), "0600");
}

// Marks wait to be written together; a failure still writes those of the
// media copied before it, and the folder holds each of their copies.
TEST_F(CopyTest, FailureKeepsTheMarksOfMediaCopiedBeforeIt) {
  std::vector<Media> media = {listed("a.jpg", "aaa"), listed("b.jpg", pattern(kMiB + 3)),
                              listed("c.jpg", "ccc")};
  std::string id = create(media);
  fs::remove(media[2].source);

  EXPECT_EQ(copy_error(id), "source: Support absent : c.jpg");

  Transfer stored = load(id);
  EXPECT_EQ(stored.status, "copying");
  EXPECT_EQ(stored.copiedBytes, media[0].size + media[1].size);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(stored.files[i].copied) << i;
    EXPECT_EQ(stored.files[i].sha256, hash_sha256_hex(read_file(media[i].source))) << i;
    EXPECT_EQ(read_file(folder(id) / media[i].id), read_file(media[i].source)) << i;
  }
  EXPECT_FALSE(stored.files[2].copied);
}

// A medium's copy is flushed, checked and read back while the next medium is
// copied; what the run reports and records is still what it would be with
// one medium after the other: the first medium's text when it fails, the
// next one stopped without any of its bytes shown as progress, the first
// one's mark before the next one's failure or a pause.
TEST_F(CopyTest, MediumFinishedWhileTheNextIsCopiedKeepsTheOrderOfChecks) {
  const char* unverified = "integrity: Vérification locale échouée";
  struct Case {
    const char* what;
    bool alter_first;
    bool remove_second;
    bool pause;
    const char* expected;
  };
  const Case cases[] = {
      {"first copy altered on disk", true, false, false, unverified},
      {"first copy altered, second source gone", true, true, false, unverified},
      {"second source gone", false, true, false, "source: Support absent : b.mp4"},
      {"paused while the first is read back", false, false, true, "interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Media> media = {listed("a.mp4", pattern(3 * kMiB)),
                                listed("b.mp4", pattern(6 * kMiB, 5)), listed("c.jpg", "c")};
    std::string id = create(media);
    if (c.remove_second) fs::remove(media[1].source);
    std::atomic<bool> second_read = false;
    std::atomic<pid_t> finishing_thread = 0;
    bool overlapped = false;
    // The second medium's reads are slow: its copy lasts long enough for
    // progress writes while the first one is still being finished. Its read
    // at 4 MiB waits until that finish has ended (its thread is gone), so
    // the next check point comes after it however slowly the finish runs
    // (bounded: a finish that waits for this read would never end).
    engine_->seams.before_source_read = [&](size_t index, uint64_t offset) {
      if (index != 1) return;
      if (offset != 4 * kMiB) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
      }
      second_read = true;
      for (int i = 0; i < 3000 && finishing_thread == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      fs::path task = "/proc/self/task/" + std::to_string(finishing_thread);
      for (int i = 0; i < 3000 && fs::exists(task); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    };
    engine_->seams.before_read_back = [&](size_t index, const fs::path& copy) {
      if (index != 0) return;
      finishing_thread = ::gettid();
      // Held until the second medium's copy has read 4 MiB (bounded: a copy
      // that waits for this read-back would never read).
      for (int i = 0; i < 1000 && !c.remove_second && !second_read; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      overlapped = second_read;
      if (c.alter_first) {
        std::string bytes = read_file(copy);
        bytes[kMiB] ^= 1;
        write_file(copy, bytes);
      }
      if (c.pause) {
        ASSERT_TRUE(update_transfer(*engine_, id, [](Transfer& t) { t.status = "paused"; }));
      }
    };

    EXPECT_EQ(copy_error(id), c.expected);

    if (!c.remove_second) {
      EXPECT_TRUE(overlapped);
    }
    Transfer stored = load(id);
    bool first_ok = !c.alter_first;
    EXPECT_EQ(stored.files[0].copied, first_ok);
    EXPECT_EQ(fs::exists(folder(id) / media[0].id), first_ok);
    EXPECT_FALSE(stored.files[1].copied);
    EXPECT_FALSE(fs::exists(folder(id) / media[1].id));
    EXPECT_LE(stored.copiedBytes, media[0].size);
    // The second medium stopped at a check point: far from all of it read.
    if (fs::exists(folder(id) / (media[1].id + ".part"))) {
      EXPECT_LT(fs::file_size(folder(id) / (media[1].id + ".part")), media[1].size);
    }
  }
}

// A medium's copy time is its own copy and flush: not the time it waited for
// the finish of the medium before it.
TEST_F(CopyTest, CopyTimeLeavesOutTheWaitForThePreviousFinish) {
  std::string id = create({listed("a.mp4", pattern(3 * kMiB)), listed("b.jpg", "b")});
  engine_->seams.before_read_back = [&](size_t index, const fs::path&) {
    if (index == 0) std::this_thread::sleep_for(std::chrono::seconds(2));
  };

  ASSERT_EQ(copy_error(id), "(copied)");

  Transfer stored = load(id);
  ASSERT_TRUE(stored.files[1].copied);
  EXPECT_LT(stored.files[1].copyMs, 1000u);
}

TEST_F(CopyTest, PauseStopsTheCopyBeforeTheNextRead) {
  Media media = listed("v.mp4", pattern(4 * kMiB));
  std::string id = create({media});
  std::vector<uint64_t> offsets;
  engine_->seams.before_source_read = [&](size_t, uint64_t offset) {
    offsets.push_back(offset);
    if (offset == kMiB) {
      ASSERT_TRUE(update_transfer(*engine_, id, [](Transfer& t) { t.status = "paused"; }));
    }
  };

  EXPECT_EQ(copy_error(id), "interrupted");

  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, kMiB}));
  Transfer stored = load(id);
  EXPECT_EQ(stored.status, "paused");
  EXPECT_FALSE(stored.files[0].copied);
  EXPECT_EQ(fs::file_size(folder(id) / (media.id + ".part")), 2 * kMiB);
  EXPECT_FALSE(fs::exists(folder(id) / media.id));
}

TEST_F(CopyTest, LeftoversOfEarlierRunsAreReplacedOrMovedAside) {
  std::string content = pattern(kMiB + 5);
  std::vector<Media> media = {listed("a.jpg", content), listed("b.jpg", "b")};
  std::string id = create(media);
  fs::create_directories(folder(id));
  // A longer part file from an earlier run, and a stray file at the final name.
  write_file(folder(id) / (media[0].id + ".part"), pattern(2 * kMiB, 7));
  write_file(folder(id) / media[0].id, "stray");
  // A folder at the final name of the second medium.
  fs::create_directories(folder(id) / media[1].id / "inside");

  ASSERT_EQ(copy_error(id), "(copied)");

  EXPECT_EQ(read_file(folder(id) / media[0].id), content);
  EXPECT_EQ(read_file(folder(id) / media[1].id), "b");
  const std::regex orphan(
      "(.{36})\\.orphan-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
      "[0-9a-f]{12}");
  std::set<std::string> orphaned;
  for (const std::string& name : folder_entries(folder(id))) {
    std::smatch match;
    if (!std::regex_match(name, match, orphan)) continue;
    orphaned.insert(match[1]);
    if (match[1] == media[0].id) {
      EXPECT_EQ(read_file(folder(id) / name), "stray");
    } else {
      EXPECT_TRUE(fs::is_directory(folder(id) / name / "inside"));
    }
  }
  EXPECT_EQ(orphaned, (std::set<std::string>{media[0].id, media[1].id}));
  EXPECT_EQ(folder_entries(folder(id)).size(), 4u);  // two copies, two orphans, no part
}

TEST_F(CopyTest, ProgressIsWrittenFromReadsAtMostEvery250Ms) {
  // Each read of the second medium waits, so its copy lasts about a second.
  const auto wait = std::chrono::milliseconds(50);
  std::vector<Media> media = {listed("a.jpg", "first"), listed("v.mp4", pattern(20 * kMiB))};
  std::string id = create(media);
  struct Seen {
    std::chrono::steady_clock::time_point at;
    uint64_t offset;
    uint64_t copied;
  };
  std::vector<Seen> seen;
  engine_->seams.before_source_read = [&](size_t index, uint64_t offset) {
    if (index != 1) return;
    auto at = std::chrono::steady_clock::now();
    seen.push_back({at, offset, load(id).copiedBytes});
    std::this_thread::sleep_for(wait);
  };

  ASSERT_EQ(copy_error(id), "(copied)");

  // A write seen at read k was made after read k-1 and its wait; the writes
  // themselves must be more than 250 ms apart.
  const uint64_t total = media[0].size + media[1].size;
  // The write at the second medium's start is grouped with the first
  // medium's mark: it waits for the next write that is due, unless the first
  // medium's start was written more than 250 ms before.
  ASSERT_LE(seen.front().copied, media[0].size);
  std::vector<size_t> writes = {0};
  for (size_t k = 1; k < seen.size(); ++k) {
    EXPECT_LE(seen[k].copied, total);
    if (seen[k].copied == seen[k - 1].copied) continue;
    EXPECT_EQ(seen[k].copied, media[0].size + seen[k].offset);
    size_t previous = writes.back();
    if (previous > 0) {
      EXPECT_GT(seen[k].at - seen[previous - 1].at, std::chrono::milliseconds(250) + wait);
    }
    writes.push_back(k);
  }
  EXPECT_GE(writes.size(), 3u);  // the copy is long enough for writes of progress
}

size_t thread_count() {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Runs `body` on a thread of its own and gives up on it after `limit`: a
// copy that hangs fails the test run instead of holding it up.
template <typename Body>
auto within(std::chrono::seconds limit, Body body) -> decltype(body()) {
  std::packaged_task<decltype(body())()> task(std::move(body));
  auto outcome = task.get_future();
  std::thread(std::move(task)).detach();
  if (outcome.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "still running after " << limit.count() << " s";
    std::fflush(nullptr);
    std::_Exit(1);  // the thread still uses this test's objects
  }
  return outcome.get();
}

// Each helper thread start of a run fails in turn, from the first until a run
// needs fewer starts: the copy of a medium already on record (re-hashed), of
// a long medium and of a short one. A start that fails ends the run with the
// system's text and leaves no thread behind, and the next run copies
// everything.
TEST_F(CopyTest, HelperThreadThatCannotStartEndsTheCopyWithItsText) {
  std::vector<Media> media = {listed("done.jpg", "on record"), listed("v.mp4", pattern(20 * kMiB)),
                              listed("c.jpg", pattern(kMiB + 1, 3))};
  std::string id = create(media);
  ASSERT_EQ(copy_error(id), "(copied)");
  const std::string expected =
      std::make_error_code(std::errc::resource_unavailable_try_again).message();
  for (int failing = 1;; ++failing) {
    SCOPED_TRACE(failing);
    ASSERT_TRUE(update_transfer(*engine_, id, [](Transfer& t) {
      t.files[1].copied = t.files[2].copied = false;
      t.files[1].sha256.reset();
      t.files[2].sha256.reset();
    }));
    // The worker and the finishing thread both start threads: count exactly.
    std::atomic<int> starts = 0;
    engine_->seams.fail_thread_start = [&] { return ++starts == failing; };
    size_t threads_before = thread_count();

    Result<CopyOutcome> outcome =
        within(std::chrono::seconds(30), [&] { return copy_transfer_media(*engine_, id); });

    if (starts < failing) {  // every start of the run went through
      ASSERT_TRUE(outcome) << outcome.error();
      ASSERT_GE(failing, 4);
      break;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), expected);
    // The run's own thread has ended too (it is detached, so wait a little).
    for (int i = 0; i < 200 && thread_count() > threads_before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(thread_count(), threads_before);
    Transfer stored = load(id);
    EXPECT_TRUE(stored.files[0].copied);
    EXPECT_FALSE(stored.files[1].copied && stored.files[2].copied);
  }

  engine_->seams.fail_thread_start = nullptr;
  ASSERT_EQ(copy_error(id), "(copied)");
  for (const Media& medium : media) {
    EXPECT_EQ(read_file(folder(id) / medium.id), read_file(medium.source));
  }
}

// The worker records the text as any failure of the copy phase.
TEST_F(CopyTest, WorkerRecordsAHelperThreadThatCannotStart) {
  std::string id = create({listed("v.mp4", pattern(20 * kMiB))});
  std::atomic<int> starts = 0;
  engine_->seams.fail_thread_start = [&] { return ++starts == 2; };
  within(std::chrono::seconds(30), [&] { run_worker_pass(*engine_); });

  Transfer stored = load(id);
  EXPECT_EQ(stored.status, "action_required");
  EXPECT_EQ(stored.error,
            std::make_error_code(std::errc::resource_unavailable_try_again).message());
  EXPECT_EQ(stored.attempts, 1u);
  EXPECT_FALSE(stored.files[0].copied);
}

TEST(CopyFiles, HashFileReadsTheWholeFileInPieces) {
  testing::TempDir dir;
  const fs::path& folder = dir.path();
  std::string large = pattern(2 * kMiB + 3);
  struct Case {
    std::string name;
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", kEmptySha256},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"large", large, hash_sha256_hex(large)},
  };
  for (const Case& c : cases) {
    write_file(folder / c.name, c.content);
    auto hash = hash_file_sha256(folder / c.name);
    ASSERT_TRUE(hash) << hash.error();
    EXPECT_EQ(*hash, c.expected) << c.name;
  }
  EXPECT_EQ(hash_file_sha256(folder / "missing").error(), "No such file or directory");
  EXPECT_EQ(hash_file_sha256(folder).error(), "Is a directory");
}

TEST(CopyFiles, ModifiedMillisTruncatesAndIsZeroBefore1970) {
  struct Case {
    int64_t seconds;
    int64_t nanoseconds;
    uint128_t expected;
  };
  const Case cases[] = {
      {1700000000, 123999999, 1700000000123},
      {0, 999999, 0},
      {-1, 999999999, 0},
      // Past 64 bits once multiplied by 1000.
      {100000000000000000, 7000000, uint128_t{100000000000000000} * 1000 + 7},
  };
  for (const Case& c : cases) {
    FileMetadata metadata;
    metadata.modified_seconds = c.seconds;
    metadata.modified_nanoseconds = static_cast<uint32_t>(c.nanoseconds);
    EXPECT_EQ(read_modified_millis(metadata), c.expected) << c.seconds << "." << c.nanoseconds;
  }
}

TEST_F(CopyTest, SourceWrittenBefore1970CopiesWhenListedAtZero) {
  Media media = listed("old.jpg", "old");
  set_mtime(media.source, -86400, 5);
  for (uint128_t modified : {uint128_t{1}, uint128_t{0}}) {
    media.id = new_uuid_v4();
    media.modified = modified;
    EXPECT_EQ(copy_error(create({media})),
              modified == 0 ? "(copied)" : "integrity: La source a changé : old.jpg");
  }
}

}  // namespace
}  // namespace tessel
