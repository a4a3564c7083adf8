// `job grep` over a job's output as the job wrote it: any bytes, valid UTF-8 or not, cut into
// frames anywhere (inside a line, inside a multi-byte sequence), searched with any pattern. The
// input is three bytes of settings (context lines, the match cap, the frame size), the pattern,
// a zero byte, then the output. Beyond not crashing, the search must agree with the plainest
// reading of what it promises: each line matched alone, a byte that is no part of valid UTF-8
// read as one character of its own, the lines counted, kept, numbered, placed and shown with
// their context exactly as that reading says.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/format.h"
#include "jobs/spool.h"

namespace {

// The line as the search reads it: every byte outside a valid sequence becomes the ASCII
// substitute, so offsets stay the same.
std::string Readable(std::string_view line) {
  std::string out(line);
  size_t i = 0;
  while (i < line.size()) {
    if (static_cast<unsigned char>(line[i]) < 0x80) {
      ++i;
      continue;
    }
    const kiv::DecodedRune r = kiv::DecodeRune(line.substr(i));
    if (r.rune == 0xFFFD && r.width == 1) out[i] = '\x1a';
    i += std::max<size_t>(r.width, 1);
  }
  return out;
}

struct Line {
  std::string_view raw;
  int64_t offset;
};

bool SameLine(const kiv::jobs::GrepLine& got, const std::vector<Line>& lines, size_t i) {
  return got.line_no == static_cast<int64_t>(i) + 1 && got.offset == lines[i].offset &&
         got.line == kiv::jobs::TrimGrepLine(lines[i].raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace jobs = kiv::jobs;
  if (size < 4) return 0;
  const int before = data[0] & 7;
  const int after = (data[0] >> 3) & 7;
  const int max = data[1] % 8;
  const size_t frame_max = 1 + data[2] % 64;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  const size_t zero = rest.find('\0');
  if (zero == std::string_view::npos || zero > 256) return 0;
  const std::string_view pattern = rest.substr(0, zero);
  const std::string_view output = rest.substr(zero + 1);

  static const std::string dir = [] {
    char d[] = "/tmp/kiv-grep-fuzz-XXXXXX";
    if (::mkdtemp(d) == nullptr) std::abort();
    return std::string(d);
  }();
  const std::string path = dir + "/stdout";
  ::unlink(path.c_str());
  auto spool = jobs::SpoolStream::Create(path, "stdout");
  if (!spool) std::abort();
  if (!(*spool)->AppendFrames(output, 1, frame_max)) std::abort();

  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opts);
  auto got = (*spool)->Grep(pattern, before, after, max);
  if (!re.ok()) {
    if (got) std::abort();  // a pattern that does not compile is refused
    return 0;
  }
  if (!got) std::abort();

  // The lines: each ends at a newline, and what follows the last newline is one more.
  std::vector<Line> lines;
  size_t start = 0;
  bool long_line = false;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    const size_t end = nl == std::string_view::npos ? output.size() : nl;
    lines.push_back({output.substr(start, end - start), static_cast<int64_t>(start)});
    long_line = long_line || end - start > jobs::kMaxGrepLineBytes;
    start = nl == std::string_view::npos ? output.size() : nl + 1;
  }
  const size_t cap = max <= 0 ? jobs::kDefaultGrepMatches : std::min(max, jobs::kMaxGrepMatches);
  if (got->matches.size() > cap || got->matches.size() > static_cast<size_t>(got->total)) std::abort();
  if (got->truncated != (static_cast<size_t>(got->total) > got->matches.size())) std::abort();
  // A line past the held length is matched part by part: only the bounds above hold for it.
  if (long_line) return 0;

  std::vector<size_t> matching;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string text = Readable(lines[i].raw);
    if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re)) matching.push_back(i);
  }
  if (static_cast<size_t>(got->total) != matching.size()) std::abort();
  if (got->matches.size() != std::min(cap, matching.size())) std::abort();
  const size_t b = static_cast<size_t>(std::min(before, jobs::kMaxGrepContext));
  const size_t a = static_cast<size_t>(std::min(after, jobs::kMaxGrepContext));
  for (size_t k = 0; k < got->matches.size(); ++k) {
    const jobs::GrepMatch& m = got->matches[k];
    const size_t i = matching[k];
    if (!SameLine(m, lines, i)) std::abort();
    const size_t from = i >= b ? i - b : 0;
    if (m.before.size() != i - from) std::abort();
    for (size_t j = 0; j < m.before.size(); ++j) {
      if (!SameLine(m.before[j], lines, from + j)) std::abort();
    }
    const size_t to = std::min(lines.size(), i + 1 + a);
    if (m.after.size() != to - (i + 1)) std::abort();
    for (size_t j = 0; j < m.after.size(); ++j) {
      if (!SameLine(m.after[j], lines, i + 1 + j)) std::abort();
    }
  }
  return 0;
}
