// Feeds the empty input and then every file of the directories named on the command line (in
// name order; a missing directory holds nothing) to the fuzz harness named first, once each. A
// harness reports a fault by aborting, so the last "replay" line names the input that found it.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "replay_table.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  int (*run)(const uint8_t*, size_t) = nullptr;
  for (const ReplayHarness& h : ReplayHarnesses()) {
    if (argc > 1 && std::strcmp(h.name, argv[1]) == 0) run = h.run;
  }
  if (run == nullptr) {
    std::fprintf(stderr, "usage: kiv_fuzz_replay <harness> <input dir>...: no harness named %s\n", argc > 1 ? argv[1] : "(none)");
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    std::error_code ec;
    for (fs::directory_iterator it(argv[i], ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) inputs.push_back(it->path());
    }
  }
  std::sort(inputs.begin(), inputs.end());
  run(reinterpret_cast<const uint8_t*>(""), 0);
  for (const auto& path : inputs) {
    std::fprintf(stderr, "replay %s\n", path.c_str());
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
      return 1;
    }
    run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::fprintf(stderr, "replayed %zu inputs\n", inputs.size());
  return 0;
}
