// Time to list a card of 10,000 media files spread over nested folders, as
// "scan" does: walk, canonical paths, sizes, times and ids, then the merge.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/listing.h"
#include "engine/engine.h"

namespace fs = std::filesystem;

int main() {
  // The process id in the folder name keeps runs started side by side from writing into the same
  // card.
  const fs::path dir = fs::temp_directory_path() / ("listing_bench_" + std::to_string(getpid()));
  const fs::path card = dir / "card";
  // DCIM/<10 folders>/<10 folders>/<100 files>, with a few other files beside.
  for (int a = 0; a < 10; ++a) {
    // Ten by ten folders of 100 files give exactly 10,000 media; i % 4 is zero for i = 0, 4, 8, …,
    // so 25 files per folder are .MP4 and 75 are .JPG.
    for (int b = 0; b < 10; ++b) {
      fs::path folder =
          card / "DCIM" / ("1" + std::to_string(a) + "0CAM") / ("clip" + std::to_string(b));
      fs::create_directories(folder);
      for (int i = 0; i < 100; ++i) {
        std::ofstream(folder / ("IMG_" + std::to_string(i) + (i % 4 ? ".JPG" : ".MP4"))) << "data";
      }
      // One non-media file per folder, 100 in all; the count check below expects them to be left
      // out of the listing.
      std::ofstream(folder / "index.dat") << "x";
    }
  }

  tessel::Config config{"novatrail-tessel-test", "http://127.0.0.1:5173", "http://127.0.0.1:9",
                        true};
  auto engine = tessel::make_engine(dir / "state", config, std::string(40, 'k'));
  if (!engine) {
    std::fprintf(stderr, "engine: %s\n", engine.error().c_str());
    return 1;
  }
  auto state = tessel::new_bridge_state(*engine);

  std::vector<double> seconds;
  for (int run = 0; run < 7; ++run) {
    {
      // Selections are cleared under their mutex before each run, so every timed run starts with
      // none held.
      std::lock_guard<std::mutex> lock(state->selections_mutex);
      state->selections.clear();
    }
    auto start = std::chrono::steady_clock::now();
    auto listing = tessel::select_media(*state, card);
    auto stop = std::chrono::steady_clock::now();
    // Exactly 10,000 is required; if the 100 index.dat files were counted the listing would hold
    // 10,100 and the run would stop.
    if (!listing || (*listing)["files"].size() != 10000) {
      std::fprintf(stderr, "listing failed: %s\n",
                   listing ? "wrong number of files" : listing.error().c_str());
      return 1;
    }
    seconds.push_back(std::chrono::duration<double>(stop - start).count());
  }
  // After sorting the seven times, index 3 is the median, the front the best and the back the
  // worst.
  std::sort(seconds.begin(), seconds.end());
  std::printf(
      "listing of 10000 media files: median %.3f s, best %.3f s, worst %.3f s (aim < 0.5 s)\n",
      seconds[seconds.size() / 2], seconds.front(), seconds.back());

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
