// Runs a bridge over an engine in a temporary folder, for bridge_hello.sh to
// drive with wrk: `bridge_bench PORT` prints "listening PORT" and serves
// until it is killed.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bridge/bridge.h"
#include "engine/engine.h"

int main(int argc, char** argv) {
  using namespace tessel;
  uint16_t port = argc > 1 ? static_cast<uint16_t>(std::stoi(argv[1])) : 0;
  std::string folder = (std::filesystem::temp_directory_path() / "tessel-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  Config config{"novatrail-tessel-test", "http://127.0.0.1:5173", "http://127.0.0.1:9", true};
  auto engine = make_engine(folder, config, "bench-credential");
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().c_str());
    return 1;
  }
  BridgeSeams seams;
  seams.port = port;
  auto state = new_bridge_state(*engine, seams);
  if (Status started = start_bridge(state); !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  std::printf("listening %u\n", static_cast<unsigned>(state->listening_port));
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
