// Feeds arbitrary bytes, as a repository someone else prepared holds them, to the ref guard's
// reader of a packed-refs file that comes in pieces. The first byte picks where the input is cut
// (a cut after every n bytes); the rest is the file. Beyond not crashing: the refs come out the
// same whatever the cuts, the same as one reading of the whole text where no line is longer than a
// ref's can be, and every ref read is a line of the file with its value; alike for the reading of
// the remote-tracking refs alone, which holds nothing else.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "toolhost/git/refguard.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::map<std::string, std::string> ReadInPieces(std::string_view text, size_t step, bool remote_tracking) {
  std::map<std::string, std::string> out;
  kiv::toolhost::PackedRefsReader reader(out, remote_tracking);
  for (size_t at = 0; at < text.size(); at += step) Check(reader.Feed(text.substr(at, step)));
  Check(reader.Finish());
  Check(reader.Why().empty());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  for (const bool remote_tracking : {false, true}) {
    const auto whole = ReadInPieces(text, std::max<size_t>(text.size(), 1), remote_tracking);
    const auto cut = ReadInPieces(text, step, remote_tracking);
    const auto bytes = ReadInPieces(text, 1, remote_tracking);
    Check(cut == whole && bytes == whole);
    for (const auto& [name, value] : whole) {
      Check(name.starts_with("refs/remotes/") == remote_tracking);
      Check(text.find(value + " " + name) != std::string_view::npos);
    }
    if (text.size() <= kiv::toolhost::kMaxPackedRefsLine) {
      std::map<std::string, std::string> once;
      kiv::toolhost::ParsePackedRefs(text, once, remote_tracking);
      Check(once == whole);
    }
  }
  return 0;
}
