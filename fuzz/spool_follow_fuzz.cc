// A spool file as another process left it (a job's keeper, or whatever wrote over it): the
// follower, the index, the tail, window reads and the line search walk it without crashing,
// stop at the first frame that does not fit, step over a dropped range only where the gap record
// names one inside the file, and never return more payload than the file holds. The same bytes
// as a keeper's record of a failed write read as one or as none, never as more than the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "jobs/keeper.h"
#include "jobs/spool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace jobs = kiv::jobs;
  static const std::string dir = [] {
    char d[] = "/tmp/kiv-spool-fuzz-XXXXXX";
    if (::mkdtemp(d) == nullptr) std::abort();
    return std::string(d);
  }();
  static const std::string path = dir + "/stdout";
  for (const std::string& p : {path, path + ".lost"}) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  if (auto lost = jobs::ReadLostRecord(dir, "stdout"); lost && lost->error.size() > size) std::abort();
  auto s = jobs::SpoolStream::ReadOnly(path, "stdout");
  while (s->Follow()) {
  }
  // What the file holds, and what its gap record says was dropped.
  if (s->Stats().bytes > static_cast<int64_t>(size) + s->DroppedRange().dropped()) std::abort();
  s->BuildIndex();
  s->LoadTail();
  if (s->TailString().size() > size) std::abort();
  const int64_t mid = static_cast<int64_t>(size / 2);
  for (int64_t from : {int64_t{0}, int64_t{-100}, int64_t{16}, mid, s->CompleteEnd()}) {
    if (auto w = s->ReadWindow(from, 4096); w && w->data.size() > size) std::abort();
  }
  if (auto g = s->Grep("a|\\n", 1, 1, 5); g && g->matches.size() > 5) std::abort();
  return 0;
}
