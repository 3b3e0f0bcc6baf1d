// Record store benchmark: 1,000 transfers of 10 media and one of 10,000
// media in a fresh queue; times list_transfers, load_transfer,
// check_interrupted and update_transfer (one medium marked, as the copy phase
// does) and prints the throughput. check_interrupted and the updates after
// the first find the record the store keeps while the queue is unchanged. Plain main, no framework.
// Usage: store_bench [iterations]
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop/uuid.h"
#include "engine/commands.h"
#include "engine/engine.h"
#include "engine/records.h"

namespace {

using namespace tessel;
using Steady = std::chrono::steady_clock;

// Every field is filled so each medium's record text is as large as a finished one's; names repeat
// every 10,000 and are padded to four digits, while size and modified differ per index.
Media bench_media(size_t index) {
  Media media;
  media.id = new_uuid_v4();
  char name[64];
  std::snprintf(name, sizeof name, "DCIM/100MEDIA/DJI_%04zu.MP4", index % 10000);
  media.name = name;
  media.size = 200'000'000 + index;
  media.source = "/media/pilot/SD_CARD/" + media.name;
  media.modified = 1'700'000'000'000ULL + index;
  media.sha256 = std::string(64, 'e');
  media.copied = true;
  media.copyMs = 1234;
  media.verifyMs = 567;
  return media;
}

// Each medium is about 200 MB, so 10 media total about 2 GB; copiedBytes set to the total and
// uploadedBytes to half make the record look part-way through an upload.
Transfer bench_transfer(size_t media_count) {
  Transfer t;
  t.id = new_uuid_v4();
  t.flightId = new_uuid_v4();
  t.manifestRequestId = new_uuid_v4();
  t.status = "uploading";
  for (size_t i = 0; i < media_count; ++i) {
    t.files.push_back(bench_media(i));
    t.totalBytes += t.files.back().size;
  }
  t.copiedBytes = t.totalBytes;
  t.uploadedBytes = t.totalBytes / 2;
  t.createdAt = 1'700'000'000;
  return t;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

// Stores the transfers in one transaction, as creation would row by row.
size_t store(Engine& engine, const std::vector<Transfer>& transfers) {
  // Counts the serialized text of every transfer; report uses it to turn times into MB/s.
  size_t bytes = 0;
  // One lock and one transaction cover every row, so the rows are committed together or, on a
  // failing step, die ends the process first.
  Queue::Guard guard = engine.queue.lock();
  Transaction transaction(guard);
  if (Status s = transaction.begin(); !s) die(s.error());
  for (const Transfer& t : transfers) {
    Result<std::string> text = serialize_transfer(t);
    if (!text) die(text.error());
    bytes += text->size();
    // The four values bound below are, in order, the transfer id, a new command id, a fingerprint
    // and the serialized text.
    Result<sqlite3_stmt*> s = guard.statement("INSERT INTO transfers VALUES(?,?,?,?)");
    if (!s) die(s.error());
    std::string command_id = new_uuid_v4();
    std::string fingerprint(64, '0');
    // SQLITE_TRANSIENT makes SQLite copy each value when it is bound, so command_id, fingerprint
    // and text can be destroyed before the next row.
    sqlite3_bind_text(*s, 1, t.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(*s, 2, command_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(*s, 3, fingerprint.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(*s, 4, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    if (sqlite3_step(*s) != SQLITE_DONE) die(sqlite3_errmsg(guard.db()));
    // Reset returns the statement to its start, so it can be stepped again with new bindings.
    sqlite3_reset(*s);
  }
  if (Status s = transaction.commit(); !s) die(s.error());
  return bytes;
}

// All fields are in milliseconds; for CPU time only the median is kept.
struct Timing {
  double min_ms, median_ms, max_ms;
  double cpu_median_ms;  // CPU time of this thread: what the work costs on a busy machine
};

// Counts only this thread's CPU time, so waiting on the disk is left out; for example 1 s and
// 500,000 ns gives 1000.5 ms.
double thread_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// One untimed warm-up run, then iterations timed runs; wall and CPU times are sorted separately,
// so their medians may come from different runs.
Timing measure(int iterations, const std::function<void()>& run) {
  std::vector<double> ms, cpu;
  run();  // warm-up
  for (int i = 0; i < iterations; ++i) {
    auto start = Steady::now();
    double cpu_start = thread_cpu_ms();
    run();
    cpu.push_back(thread_cpu_ms() - cpu_start);
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  return {ms.front(), ms[ms.size() / 2], ms.back(), cpu[cpu.size() / 2]};
}

// Rates come from the median: 1000 transfers in a median of 50 ms give 20,000 transfers/s, and
// bytes are divided by 1e6 for MB.
void report(const char* what, const Timing& t, double items, const char* unit, double bytes) {
  std::printf("%-44s median %7.2f ms (min %7.2f, max %7.2f, cpu %7.2f)  %8.0f %s/s  %6.1f MB/s\n",
              what, t.median_ms, t.min_ms, t.max_ms, t.cpu_median_ms,
              items / (t.median_ms / 1000.0), unit, bytes / 1e6 / (t.median_ms / 1000.0));
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives 0 from atoi, raised to 1 so measure always has a median.
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("tessel-store-bench-" + new_uuid_v4());
  Config config{std::string(kTestEnvironment), "http://127.0.0.1:9", "http://127.0.0.1:9", true};
  Result<std::shared_ptr<Engine>> opened = make_engine(root, config, std::string(32, 'k'));
  if (!opened) die(opened.error());
  Engine& engine = **opened;

  std::vector<Transfer> small;
  for (int i = 0; i < 1000; ++i) small.push_back(bench_transfer(10));
  auto start = Steady::now();
  const size_t small_bytes = store(engine, small);
  double store_ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
  std::printf("stored 1000 transfers x 10 media: %.1f MB of record text in %.1f ms\n",
              small_bytes / 1e6, store_ms);

  Timing list = measure(iterations, [&] {
    Result<std::vector<Transfer>> all = list_transfers(engine);
    // The queue is new, so it must hold exactly the 1000 transfers just stored.
    if (!all || all->size() != 1000) die(all ? "wrong count" : all.error());
  });
  report("list_transfers (1000 x 10 media)", list, 1000, "transfers", small_bytes);
  // With "list" as the second argument, only listing runs: ten times more untimed calls, then the
  // same teardown as at the end of main.
  if (argc > 2 && std::string(argv[2]) == "list") {
    for (int i = 0; i < 10 * iterations; ++i) (void)list_transfers(engine);
    opened = Error{""};
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
  }

  Transfer large = bench_transfer(10000);
  const size_t large_bytes = store(engine, {large});
  std::printf("stored 1 transfer x 10000 media: %.1f MB of record text\n", large_bytes / 1e6);

  Timing list_all = measure(iterations, [&] {
    Result<std::vector<Transfer>> all = list_transfers(engine);
    // The large transfer is now stored too, so 1001 are expected.
    if (!all || all->size() != 1001) die(all ? "wrong count" : all.error());
  });
  report("list_transfers (1000 x 10 + 1 x 10000 media)", list_all, 1001, "transfers",
         small_bytes + large_bytes);

  Timing load = measure(iterations, [&] {
    Result<Transfer> t = load_transfer(engine, large.id);
    if (!t) die(t.error());
  });
  report("load_transfer (10000 media)", load, 1, "loads", large_bytes);

  Timing check = measure(iterations, [&] {
    Status s = check_interrupted(engine, large.id);
    if (!s) die(s.error());
  });
  report("check_interrupted (10000 media)", check, 1, "checks", large_bytes);

  // index is shared by the lambdas below and only grows, so each update marks a different medium
  // (cycling modulo 10,000) and each progress value differs from the last.
  size_t index = 0;
  Timing update = measure(iterations, [&] {
    Status s = mark_media_verified(engine, large.id, index++ % 10000);
    if (!s) die(s.error());
  });
  report("update_transfer (10000 media, one medium)", update, 1, "updates", large_bytes);

  // The same call timed again, with index continuing from where the first series stopped.
  Timing update_again = measure(iterations, [&] {
    Status s = mark_media_verified(engine, large.id, index++ % 10000);
    if (!s) die(s.error());
  });
  report("update_transfer (10000 media, again)", update_again, 1, "updates", large_bytes);

  Timing progress = measure(iterations, [&] {
    Status s = set_transfer_status(engine, large.id, "uploading", index++ * 1000);
    if (!s) die(s.error());
  });
  report("set_transfer_status (10000 media)", progress, 1, "updates", large_bytes);

  Timing small_update = measure(iterations, [&] {
    // Takes a different 10-media transfer each time; the bytes per record are the average,
    // small_bytes / 1000.
    Status s = set_transfer_status(engine, small[index++ % 1000].id, "uploading", 1);
    if (!s) die(s.error());
  });
  report("set_transfer_status (10 media)", small_update, 1, "updates",
         static_cast<double>(small_bytes) / 1000);

  Timing parse = measure(iterations, [&] {
    Result<std::string> text = serialize_transfer(large);
    if (!text) die(text.error());
    Result<Transfer> back = deserialize_transfer(*text);
    if (!back) die(back.error());
  });
  // Twice the bytes, because the text is both produced and parsed.
  report("serialize + deserialize (10000 media)", parse, 1, "round trips", 2.0 * large_bytes);

  opened = Error{""};  // close the queue before removing its folder
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
