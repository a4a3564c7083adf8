// A spool file as another process left it (a job's keeper, or whatever wrote over it): the
// follower, the index, the tail and window reads walk it without crashing, stop at the first
// frame that does not fit, and never count more payload than the file holds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "jobs/spool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace jobs = kiv::jobs;
  static const std::string path = [] {
    char dir[] = "/tmp/kiv-spool-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    return std::string(dir) + "/stdout";
  }();
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto s = jobs::SpoolStream::ReadOnly(path, "stdout");
  while (s->Follow()) {
  }
  if (s->Stats().bytes > static_cast<int64_t>(size)) std::abort();
  s->BuildIndex();
  s->LoadTail();
  if (s->TailString().size() > size) std::abort();
  for (int64_t from : {int64_t{0}, int64_t{-100}, int64_t{16}}) {
    if (auto w = s->ReadWindow(from, 4096); w && w->data.size() > size) std::abort();
  }
  return 0;
}
