#include "jobs/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/format.h"

namespace kiv::jobs {
namespace {

void PutLE(char* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint64_t GetLE(const char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// A frame header read from a file.
struct FrameHeader {
  bool magic_ok = false;
  int64_t at_ms = 0;
  int64_t length = 0;
};

FrameHeader DecodeHeader(const char* h) {
  FrameHeader f;
  f.magic_ok = std::memcmp(h, kFrameMagic.data(), kFrameMagic.size()) == 0;
  f.at_ms = static_cast<int64_t>(GetLE(h + 4, 8));
  f.length = static_cast<int64_t>(GetLE(h + 12, 4));
  return f;
}

// Reads the 16-byte frame header at off; false when the read fails or comes up short.
bool ReadHeader(int fd, int64_t off, char* h) {
  return ReadFullAt(fd, h, kFrameHeaderSize, off) == kFrameHeaderSize;
}

Error BadOffset(std::string message) {
  return WrapText(fmt::format("{}: {}", ErrBadOffset.text(), message), Error(ErrBadOffset));
}

struct OpenedSpool {
  UniqueFd fd;
  int64_t size = 0;
};

// The one read handle of one read, and the file's length when the read begins.
Result<OpenedSpool> OpenSpool(const std::string& path) {
  auto f = OpenRegularReadOnly(path);
  if (!f) return Fail(Wrap(fmt::format("jobs: read spool {}", path), f.error()));
  struct stat st;
  if (::fstat(f->get(), &st) != 0) {
    return Fail(Wrap(fmt::format("jobs: stat spool {}", path), OsError("stat", path, errno)));
  }
  return OpenedSpool{std::move(*f), static_cast<int64_t>(st.st_size)};
}

int64_t NormalizeWindow(int64_t max) {
  if (max < 1) max = kDefaultWindow;
  return std::clamp(max, kMinWindow, kMaxWindow);
}

}  // namespace

std::string FileHeaderBytes() {
  std::string h(kFileHeaderSize, '\0');
  std::memcpy(h.data(), kFileMagic.data(), kFileMagic.size());
  return h;
}

std::string FrameBytes(std::string_view payload, int64_t at_ms) {
  std::string f(static_cast<size_t>(kFrameHeaderSize) + payload.size(), '\0');
  std::memcpy(f.data(), kFrameMagic.data(), kFrameMagic.size());
  PutLE(f.data() + 4, static_cast<uint64_t>(at_ms), 8);
  PutLE(f.data() + 12, payload.size(), 4);
  if (!payload.empty()) std::memcpy(f.data() + kFrameHeaderSize, payload.data(), payload.size());
  return f;
}

// ---- SpoolStream: writing ----

Result<std::unique_ptr<SpoolStream>> SpoolStream::Create(std::string path, std::string name) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(Wrap(fmt::format("jobs: create spool stream {}", path), OsError("open", path, errno)));
  }
  UniqueFd w(fd);
  const std::string header = FileHeaderBytes();
  ssize_t r;
  do {
    r = ::write(fd, header.data(), header.size());
  } while (r < 0 && errno == EINTR);
  if (r != static_cast<ssize_t>(header.size())) {
    Error cause = r < 0 ? OsError("write", path, errno)
                        : Errorf("write {}: short write ({} of {} bytes)", path, r, header.size());
    return Fail(Wrap(fmt::format("jobs: write spool header {}", path), cause));
  }
  std::unique_ptr<SpoolStream> s(new SpoolStream(std::move(path), std::move(name)));
  s->w_ = std::move(w);
  return s;
}

std::unique_ptr<SpoolStream> SpoolStream::ReadOnly(std::string path, std::string name) {
  return std::unique_ptr<SpoolStream>(new SpoolStream(std::move(path), std::move(name)));
}

Result<std::unique_ptr<SpoolStream>> SpoolStream::OpenAppend(std::string path, std::string name) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Wrap(fmt::format("jobs: open spool stream {}", path), OsError("open", path, errno)));
  UniqueFd w(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Wrap(fmt::format("jobs: stat spool {}", path), OsError("stat", path, errno)));
  if (!S_ISREG(st.st_mode) || st.st_size < kFileHeaderSize) {
    return Fail(Errorf("jobs: open spool stream {}: not a spool file", path));
  }
  std::unique_ptr<SpoolStream> s(new SpoolStream(std::move(path), std::move(name)));
  s->w_ = std::move(w);
  s->size_ = static_cast<int64_t>(st.st_size);
  return s;
}

void SpoolStream::CloseWriter() {
  std::lock_guard lock(mu_);
  w_.Reset();
  pw_.Reset();
}

void SpoolStream::SetBound(int64_t bound) {
  constexpr int64_t kLeast = 64 << 10;
  std::lock_guard lock(mu_);
  if (bound <= 0) {
    bound_ = head_limit_ = tail_room_ = 0;
    return;
  }
  bound_ = std::max(bound, kLeast);
  head_limit_ = bound_ / 4;
  tail_room_ = bound_ - head_limit_ - kGapRecordSize;
}

kiv::Status SpoolStream::Append(std::string_view payload, int64_t at_ms) {
  if (payload.size() > std::numeric_limits<uint32_t>::max()) {
    return Fail(Errorf("write {}: a frame carries at most 4 GiB, not {} bytes", path_, payload.size()));
  }
  return AppendFrames(payload, at_ms, std::max<size_t>(payload.size(), 1));
}

kiv::Status SpoolStream::AppendFrames(std::string_view data, int64_t at_ms, size_t frame_max) {
  if (frame_max == 0 || frame_max > std::numeric_limits<uint32_t>::max()) {
    return Fail(Errorf("write {}: a frame of {} bytes at most cannot be", path_, frame_max));
  }
  // Output that crosses the end of the kept beginning is cut there: the frames that fit go to
  // the beginning, the rest after the gap record. (Only this stream's one writer appends.)
  size_t fit = 0;
  {
    std::lock_guard lock(mu_);
    if (bound_ > 0 && gap_.at == 0 && !lost_) {
      const int64_t room = head_limit_ - size_;
      const int64_t per = static_cast<int64_t>(frame_max) + kFrameHeaderSize;
      const int64_t need = static_cast<int64_t>(data.size()) +
                           static_cast<int64_t>((data.size() + frame_max - 1) / frame_max) * kFrameHeaderSize;
      if (room > 0 && need > room && room / per > 0) fit = static_cast<size_t>(room / per) * frame_max;
    }
  }
  if (fit > 0 && fit < data.size()) {
    if (auto st = AppendFrames(data.substr(0, fit), at_ms, frame_max); !st) return st;
    return AppendFrames(data.substr(fit), at_ms, frame_max);
  }
  // No data makes one empty frame.
  const size_t frames = data.empty() ? 1 : (data.size() + frame_max - 1) / frame_max;
  const size_t total = data.size() + frames * static_cast<size_t>(kFrameHeaderSize);
  // The headers are built apart and written with the payload in place, header and payload
  // alternating in one gathered write; past the system's limit of pieces, in one buffer.
  std::string buf;
  std::vector<std::array<char, kFrameHeaderSize>> headers;
  std::vector<iovec> iov;
  if (frames * 2 <= static_cast<size_t>(IOV_MAX)) {
    headers.resize(frames);
    iov.reserve(frames * 2);
    for (size_t k = 0, off = 0; k < frames; ++k, off += frame_max) {
      const size_t n = std::min(frame_max, data.size() - std::min(off, data.size()));
      char* h = headers[k].data();
      std::memcpy(h, kFrameMagic.data(), kFrameMagic.size());
      PutLE(h + 4, static_cast<uint64_t>(at_ms), 8);
      PutLE(h + 12, n, 4);
      iov.push_back(iovec{h, static_cast<size_t>(kFrameHeaderSize)});
      if (n > 0) iov.push_back(iovec{const_cast<char*>(data.data() + off), n});
    }
  } else {
    buf.reserve(total);
    for (size_t off = 0; off < data.size(); off += frame_max) buf += FrameBytes(data.substr(off, frame_max), at_ms);
    iov.push_back(iovec{buf.data(), buf.size()});
  }
  std::lock_guard lock(mu_);
  return CommitLocked(iov, total, data, frame_max, at_ms);
}

namespace {

// Writes every byte of iov at the end of fd (opened to append); a short write goes on with the
// rest. The bytes written, and the error of the call that failed (0 when none did).
std::pair<size_t, int> WriteAllV(int fd, std::vector<iovec>& iov) {
  size_t done = 0;
  size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    ssize_t r = ::writev(fd, iov.data() + first, count);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {done, errno};
    if (r == 0) return {done, EIO};
    done += static_cast<size_t>(r);
    size_t left = static_cast<size_t>(r);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {done, 0};
}

// Line feeds in s. memchr finds the next one a word at a time, several times faster than a byte
// loop over a flood's output (this runs on every byte of a stream past its kept beginning).
int64_t CountLines(std::string_view s) {
  int64_t n = 0;
  const char* p = s.data();
  const char* const end = p + s.size();
  while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr) {
    ++n;
    ++p;
  }
  return n;
}

void PutGap(char* p, const Gap& g) {
  PutLE(p, static_cast<uint64_t>(g.resume), 8);
  PutLE(p + 8, static_cast<uint64_t>(g.head_payload), 8);
  PutLE(p + 16, static_cast<uint64_t>(g.resume_payload), 8);
  PutLE(p + 24, static_cast<uint64_t>(g.dropped_lines), 8);
}

// The record's payload: the four numbers twice, so a reader that meets a rewrite half done sees
// two copies that differ, and reads again.
std::string GapPayload(const Gap& g) {
  std::string p(64, '\0');
  PutGap(p.data(), g);
  PutGap(p.data() + 32, g);
  return p;
}

}  // namespace

std::string GapRecordBytes(const Gap& gap, int64_t at_ms) {
  std::string f(kGapRecordSize, '\0');
  std::memcpy(f.data(), kGapMagic.data(), kGapMagic.size());
  PutLE(f.data() + 4, static_cast<uint64_t>(at_ms), 8);
  PutLE(f.data() + 12, 64, 4);
  const std::string p = GapPayload(gap);
  std::memcpy(f.data() + kFrameHeaderSize, p.data(), p.size());
  return f;
}

Gap ReadGap(int fd, int64_t size) {
  char h[kFileHeaderSize];
  if (size < kFileHeaderSize || ReadFullAt(fd, h, kFileHeaderSize, 0) != kFileHeaderSize) return {};
  const int64_t at = static_cast<int64_t>(GetLE(h + 8, 8));
  if (at < kFileHeaderSize || at > size - kGapRecordSize) return {};
  // A record rewritten while it is read shows two copies that differ: it is read again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    char r[kGapRecordSize];
    if (ReadFullAt(fd, r, kGapRecordSize, at) != kGapRecordSize) return {};
    if (std::memcmp(r, kGapMagic.data(), kGapMagic.size()) != 0 || GetLE(r + 12, 4) != 64) return {};
    const char* p = r + kFrameHeaderSize;
    if (std::memcmp(p, p + 32, 32) != 0) continue;
    Gap g;
    g.at = at;
    g.resume = static_cast<int64_t>(GetLE(p, 8));
    g.head_payload = static_cast<int64_t>(GetLE(p + 8, 8));
    g.resume_payload = static_cast<int64_t>(GetLE(p + 16, 8));
    g.dropped_lines = static_cast<int64_t>(GetLE(p + 24, 8));
    // Anything else is not a record this package wrote: the payload before the record lies in the
    // file before it, and no stream drops more than 2^62 bytes, or more lines than bytes.
    constexpr int64_t kMostPayload = int64_t{1} << 62;
    if (g.resume < at + kGapRecordSize || g.resume > size || g.head_payload < 0 ||
        g.head_payload > at - kFileHeaderSize || g.resume_payload < g.head_payload || g.resume_payload > kMostPayload ||
        g.dropped_lines < 0 || g.dropped_lines > g.dropped()) {
      return {};
    }
    return g;
  }
  return {};
}

Error SpoolStream::LoseLocked(Error err) {
  // Whole frames or none: a frame cut short by the failure goes, so every reader of the file
  // walks to its end.
  if (w_ && ::ftruncate(w_.get(), size_) != 0) {
    err = WrapText(fmt::format("{} (and the file could not be cut back to its last whole frame: {})", err.message(),
                               std::strerror(errno)),
                   err);
  }
  if (!lost_) lost_ = Lost{size_, err.message()};
  return err;
}

kiv::Status SpoolStream::CommitLocked(std::vector<iovec>& iov, size_t total, std::string_view data, size_t frame_max,
                                      int64_t at_ms) {
  if (lost_) {
    return Fail(Errorf("write {}: the stream takes no more output since its write at offset {} failed", path_,
                       lost_->offset));
  }
  if (!w_) return Fail(Errorf("write {}: the stream is not open for writing", path_));
  if (bound_ > 0 && gap_.at == 0 && size_ + static_cast<int64_t>(total) > head_limit_) {
    if (auto st = OpenGapLocked(at_ms); !st) return st;
  }
  auto [written, err] = WriteAllV(w_.get(), iov);
  if (err != 0 || written != total) {
    Error cause = err != 0 ? OsError("write", path_, err)
                           : Errorf("write {}: short write ({} of {} bytes)", path_, written, total);
    return Fail(LoseLocked(std::move(cause)));
  }
  const size_t frames = data.empty() ? 1 : (data.size() + frame_max - 1) / frame_max;
  const int64_t mark_step = std::max<int64_t>(tail_room_ / 16, 1);
  for (size_t k = 0, off = 0; k < frames; ++k, off += frame_max) {
    const std::string_view piece = data.substr(std::min(off, data.size()), frame_max);
    const int64_t start = size_;
    const int64_t n = static_cast<int64_t>(piece.size());
    size_ = start + kFrameHeaderSize + n;
    bytes_ += n;
    while (bytes_ >= next_index_at_) {
      idx_.push_back(start);
      next_index_at_ += kIndexStep;
    }
    if (gap_.at > 0) {
      lines_ += CountLines(piece);
      if (bytes_ >= mark_due_) {
        marks_.push_back(Mark{size_, bytes_, lines_});
        mark_due_ = bytes_ + mark_step;
      }
    }
  }
  last_at_ = at_ms;
  if (data.size() >= kTailBytes) {
    tail_.assign(data.substr(data.size() - kTailBytes));
  } else {
    tail_.append(data);
    if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
  }
  if (gap_.at > 0 && size_ - gap_.resume > tail_room_) return DropLocked();
  return Ok();
}

kiv::Status SpoolStream::OpenGapLocked(int64_t at_ms) {
  if (!pw_) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Fail(LoseLocked(Wrap("hold the spool to its bound", OsError("open", path_, errno))));
    pw_.Reset(fd);
  }
  Gap g;
  g.at = size_;
  g.resume = size_ + kGapRecordSize;
  g.head_payload = bytes_;
  g.resume_payload = bytes_;
  const std::string record = GapRecordBytes(g, at_ms);
  std::vector<iovec> iov{iovec{const_cast<char*>(record.data()), record.size()}};
  auto [written, err] = WriteAllV(w_.get(), iov);
  if (err != 0 || written != record.size()) {
    return Fail(LoseLocked(Wrap("hold the spool to its bound", err != 0 ? OsError("write", path_, err)
                                                                         : Errorf("write {}: short write", path_))));
  }
  // The header names the record only once it is whole.
  char at[8];
  PutLE(at, static_cast<uint64_t>(g.at), 8);
  if (::pwrite(pw_.get(), at, sizeof at, 8) != static_cast<ssize_t>(sizeof at)) {
    return Fail(LoseLocked(Wrap("hold the spool to its bound", OsError("write", path_, errno))));
  }
  size_ = g.resume;
  gap_ = g;
  lines_ = 0;
  marks_.clear();
  mark_due_ = bytes_ + std::max<int64_t>(tail_room_ / 16, 1);
  return Ok();
}

kiv::Status SpoolStream::DropLocked() {
  // Down to seven eighths of the room, at a mark, so the drop comes once per eighth written.
  const int64_t want = size_ - (tail_room_ - tail_room_ / 8);
  auto cut = std::find_if(marks_.begin(), marks_.end(), [&](const Mark& m) { return m.off >= want; });
  if (cut == marks_.end()) {
    if (marks_.empty()) return Ok();
    cut = std::prev(marks_.end());
  }
  if (cut->off <= gap_.resume) return Ok();
  Gap g = gap_;
  g.resume = cut->off;
  g.resume_payload = cut->payload;
  g.dropped_lines = cut->lines;
  // The record first: a reader that finds the freed range zeroed reads it again and steps over.
  const std::string payload = GapPayload(g);
  if (::pwrite(pw_.get(), payload.data(), payload.size(), g.at + kFrameHeaderSize) !=
      static_cast<ssize_t>(payload.size())) {
    return Fail(LoseLocked(Wrap("hold the spool to its bound", OsError("write", path_, errno))));
  }
  // Freed from a little before the previous drop's end: the block it cut through (part kept then)
  // lies wholly inside now and is given back, and what lies before was freed then. A MiB covers
  // any filesystem's block.
  constexpr int64_t kAlign = 1 << 20;
  const int64_t from = std::max(g.at + kGapRecordSize, gap_.resume / kAlign * kAlign);
  gap_ = g;
  marks_.erase(marks_.begin(), std::next(cut));
  SkipIndexLocked(g);
  if (::fallocate(pw_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, g.resume - from) != 0) {
    // The range reads as dropped all the same; only the disk is not given back, so the stream
    // takes no more output.
    return Fail(LoseLocked(
        Wrap("hold the spool to its bound: this filesystem cannot free the middle of a file",
             OsError("fallocate", path_, errno))));
  }
  return Ok();
}

void SpoolStream::SkipIndexLocked(const Gap& gap) {
  std::erase_if(idx_, [&](int64_t off) { return gap.Holds(off); });
  next_index_at_ = std::max(next_index_at_, (gap.resume_payload / kIndexStep + 1) * kIndexStep);
}

std::optional<Lost> SpoolStream::LostWrite() const {
  std::lock_guard lock(mu_);
  return lost_;
}

Gap SpoolStream::DroppedRange() const {
  std::lock_guard lock(mu_);
  return gap_;
}

int64_t SpoolStream::CompleteEnd() {
  {
    std::lock_guard lock(mu_);
    if (w_) return size_;
  }
  Follow();
  std::lock_guard lock(mu_);
  return size_;
}

int64_t SpoolStream::End() const {
  std::lock_guard lock(mu_);
  if (!w_) return 0;
  struct stat st;
  if (::fstat(w_.get(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

std::string SpoolStream::TailString() const {
  std::lock_guard lock(mu_);
  return tail_;
}

SpoolStream::Counters SpoolStream::Stats() const {
  std::lock_guard lock(mu_);
  return {bytes_, last_at_};
}

std::vector<int64_t> SpoolStream::Index() const {
  std::lock_guard lock(mu_);
  return idx_;
}

// ---- SpoolStream: reading ----

int64_t SpoolStream::WalkStart(int64_t offset) const {
  std::lock_guard lock(mu_);
  auto it = std::upper_bound(idx_.begin(), idx_.end(), offset);
  return it == idx_.begin() ? kFileHeaderSize : *std::prev(it);
}

namespace {

// Whether a header that is not a frame's lies in a range dropped since gap was read: a drop
// writes the gap record before it frees the range, so the record read now tells. The gap moves
// on when it does. The record is read against the file's length now, not the length the reader
// began with: a writer that went on meanwhile keeps an end that may resume past that length, and
// size then grows to the length now, so the read goes on at the kept end.
bool DroppedSince(int fd, int64_t& size, int64_t off, Gap& gap) {
  struct stat st;
  const int64_t now_size = ::fstat(fd, &st) == 0 ? std::max<int64_t>(size, st.st_size) : size;
  Gap now = ReadGap(fd, now_size);
  if (!now.Holds(off)) return false;
  gap = now;
  size = now_size;
  return true;
}

}  // namespace

Result<int64_t> SpoolStream::EndAnchor(int fd, int64_t size, int64_t from, const Gap& gap_in) const {
  const int64_t target = size + from;
  if (target <= kFileHeaderSize) return kFileHeaderSize;
  Gap gap = gap_in;
  int64_t pos = WalkStart(target);
  char h[kFrameHeaderSize];
  while (pos < target) {
    if (gap.Holds(pos)) {
      pos = gap.resume;
      continue;
    }
    if (size - pos < kFrameHeaderSize || !ReadHeader(fd, pos, h)) break;
    FrameHeader f = DecodeHeader(h);
    if (!f.magic_ok) {
      if (DroppedSince(fd, size, pos, gap)) continue;
      return Fail(BadOffset(fmt::format("offset {} in {} (read from 0)", pos, path_)));
    }
    const int64_t end = pos + kFrameHeaderSize + f.length;
    // The frame that holds the target is read whole: a count back smaller than a frame still
    // gives the stream's last bytes.
    if (end > size || end > target) break;
    pos = end;
  }
  return pos;
}

// Whether offset begins a frame, walking from known (a frame's start). A writer holding the spool
// to its bound may drop the range holding offset while the walk runs: offset was a boundary, the
// read goes on where the kept end resumes, and gap is left as the walk last read it.
kiv::Status FrameBoundary(int fd, int64_t size, int64_t offset, int64_t known, const std::string& path, Gap& gap) {
  auto refuse = [&] {
    return Fail(BadOffset(fmt::format("offset {} in {} is inside a frame's payload (read from 0)", offset, path)));
  };
  int64_t pos = known;
  char h[kFrameHeaderSize];
  while (pos < offset) {
    if (gap.Holds(offset)) return Ok();
    if (gap.Holds(pos)) {
      pos = gap.resume;
      continue;
    }
    if (size - pos < kFrameHeaderSize) return refuse();
    ssize_t r = ReadFullAt(fd, h, kFrameHeaderSize, pos);
    if (r != kFrameHeaderSize) {
      Error cause = r < 0 ? OsError("read", path, errno) : Error("unexpected end of file");
      return Fail(Wrap(fmt::format("jobs: read header at {} of {}", pos, path), cause));
    }
    FrameHeader f = DecodeHeader(h);
    if (!f.magic_ok) {
      if (DroppedSince(fd, size, pos, gap)) continue;
      return refuse();
    }
    pos += kFrameHeaderSize + f.length;
  }
  if (pos != offset) return refuse();
  return Ok();
}

void SpoolStream::BuildIndex() {
  auto opened = OpenSpool(path_);
  if (!opened) return;
  const int fd = opened->fd.get();
  const int64_t size = opened->size;
  const Gap gap = ReadGap(fd, size);
  std::lock_guard lock(mu_);
  int64_t total = 0;
  int64_t pos = kFileHeaderSize;
  char h[kFrameHeaderSize];
  for (;;) {
    if (gap.Holds(pos)) {
      pos = gap.resume;
      total = gap.resume_payload;
      SkipIndexLocked(gap);
      continue;
    }
    if (size - pos < kFrameHeaderSize || !ReadHeader(fd, pos, h)) break;
    FrameHeader f = DecodeHeader(h);
    if (!f.magic_ok) break;
    const int64_t end = pos + kFrameHeaderSize + f.length;
    if (end > size) break;
    total += f.length;
    while (total >= next_index_at_) {
      idx_.push_back(pos);
      next_index_at_ += kIndexStep;
    }
    pos = end;
  }
  gap_ = gap;
}

bool SpoolStream::Follow() {
  std::lock_guard follow(follow_mu_);
  int64_t pos, bytes, last_at, index_at;
  {
    std::lock_guard lock(mu_);
    if (w_) return false;
    pos = size_;
    bytes = bytes_;
    last_at = last_at_;
    index_at = next_index_at_;
  }
  auto opened = OpenSpool(path_);
  if (!opened) return false;
  const int fd = opened->fd.get();
  int64_t size = opened->size;
  const int64_t start = pos;
  Gap gap = ReadGap(fd, size);
  std::vector<int64_t> added;
  // The walk runs without the stream's lock: readers go on meanwhile with the index as it was. It
  // reads the file in large pieces and finds the headers in them: a system call (or a page fault)
  // per frame would cost the following runner more than the pumping costs the writer.
  constexpr int64_t kPiece = 256 << 10;
  std::string piece(static_cast<size_t>(kPiece), '\0');
  bool more = true;
  while (more && (gap.Holds(pos) || size - pos >= kFrameHeaderSize)) {
    if (gap.Holds(pos)) {
      // Over the dropped range: what it held counts as produced; its index entries go.
      pos = gap.resume;
      bytes = std::max(bytes, gap.resume_payload);
      std::erase_if(added, [&](int64_t off) { return gap.Holds(off); });
      index_at = std::max(index_at, (bytes / kIndexStep + 1) * kIndexStep);
      continue;
    }
    const int64_t want = std::min(kPiece, size - pos);
    const ssize_t got = ReadFullAt(fd, piece.data(), static_cast<size_t>(want), pos);
    if (got < kFrameHeaderSize) break;
    const int64_t piece_start = pos;
    while (piece_start + got - pos >= kFrameHeaderSize) {
      if (gap.Holds(pos)) break;
      FrameHeader f = DecodeHeader(piece.data() + (pos - piece_start));
      const int64_t end = pos + kFrameHeaderSize + f.length;
      if (!f.magic_ok) {
        if (!DroppedSince(fd, size, pos, gap)) more = false;
        break;
      }
      if (end > size) {
        more = false;
        break;
      }
      bytes += f.length;
      while (bytes >= index_at) {
        added.push_back(pos);
        index_at += kIndexStep;
      }
      last_at = f.at_ms;
      pos = end;
    }
  }
  std::lock_guard lock(mu_);
  const bool moved = pos != start || !(gap == gap_);
  if (!(gap == gap_)) {
    gap_ = gap;
    SkipIndexLocked(gap);
  }
  if (pos == start) return moved;
  size_ = pos;
  bytes_ = std::max(bytes_, bytes);
  last_at_ = last_at;
  idx_.insert(idx_.end(), added.begin(), added.end());
  next_index_at_ = std::max(next_index_at_, index_at);
  return true;
}

void SpoolStream::LoadTail() {
  // Frames carry at most 4096 bytes, so the last 2048 payload bytes lie within the last few
  // frames; a stream of tiny frames is looked at further back, up to 64 KiB of file.
  std::string data;
  for (int64_t back = static_cast<int64_t>(kTailBytes) + 4096 + 2 * kFrameHeaderSize;; back *= 4) {
    back = std::min<int64_t>(back, 65536);
    auto w = ReadWindow(-back, kMaxWindow);
    if (!w) return;
    data = std::move(w->data);
    if (data.size() >= kTailBytes || back >= 65536) break;
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0 || static_cast<int64_t>(st.st_size) - kFileHeaderSize <= back) break;
  }
  if (data.size() > kTailBytes) data.erase(0, data.size() - kTailBytes);
  std::lock_guard lock(mu_);
  tail_ = std::move(data);
}

Result<Window> SpoolStream::ReadWindow(int64_t from, int64_t max) const {
  max = NormalizeWindow(max);
  // A drop that frees part of what was read while it was read makes the read go again.
  for (int attempt = 0;; ++attempt) {
    auto opened = OpenSpool(path_);
    if (!opened) return Fail(opened.error());
    const int fd = opened->fd.get();
    int64_t size = opened->size;
    Gap gap = ReadGap(fd, size);

    int64_t off;
    if (from < 0) {
      auto anchor = EndAnchor(fd, size, from, gap);
      if (!anchor) return Fail(anchor.error());
      off = *anchor;
    } else {
      off = from == 0 ? kFileHeaderSize : from;
      if (off > size) {
        return Fail(BadOffset(fmt::format("offset {} is outside {} ({} bytes, read from 0)", from, path_, size)));
      }
      if (from >= 1 && from < kFileHeaderSize) {
        return Fail(BadOffset(fmt::format("offset {} is inside the header of {} (read from 0)", from, path_)));
      }
      // An offset in the dropped range was a boundary once, or is the record's: the read goes on
      // where the kept end resumes.
      if (from != 0 && from != size && !gap.Holds(from)) {
        if (auto ok = FrameBoundary(fd, size, from, WalkStart(from), path_, gap); !ok) return Fail(ok.error());
      }
    }
    const int64_t started = from < 0 ? off : from;

    Window w;
    int64_t first_kept = -1;  // where the frames read after the dropped range begin
    char h[kFrameHeaderSize];
    for (;;) {
      if (gap.Holds(off)) {
        if (!w.data.empty()) break;  // the window ends at the dropped range
        w.dropped = gap.dropped();
        off = gap.resume;
        continue;
      }
      if (off >= size) break;
      if (static_cast<int64_t>(w.data.size()) >= max) {
        w.truncated = true;
        break;
      }
      if (size - off < kFrameHeaderSize || !ReadHeader(fd, off, h)) break;
      FrameHeader f = DecodeHeader(h);
      if (!f.magic_ok) {
        if (DroppedSince(fd, size, off, gap)) continue;
        return Fail(BadOffset(fmt::format("offset {} in {} (read from 0)", started, path_)));
      }
      const int64_t end = off + kFrameHeaderSize + f.length;
      if (end > size) break;
      if (f.length > max) {
        return Fail(Errorf(
            "jobs: frame at {} in {} carries {} bytes, more than the {}-byte window (is this a spool from another "
            "program?)",
            off, path_, f.length, max));
      }
      if (!w.data.empty() && static_cast<int64_t>(w.data.size()) + f.length > max) {
        w.truncated = true;
        break;
      }
      const size_t have = w.data.size();
      w.data.resize(have + static_cast<size_t>(f.length));
      ssize_t r = ReadFullAt(fd, w.data.data() + have, static_cast<size_t>(f.length), off + kFrameHeaderSize);
      if (r < 0) return Fail(Wrap(fmt::format("jobs: read frame in {}", path_), OsError("read", path_, errno)));
      if (r != f.length) {
        // The file ended early: the frame is not there after all.
        w.data.resize(have);
        break;
      }
      if (first_kept < 0 && gap.at > 0 && off >= gap.resume) first_kept = off;
      off = end;
    }
    w.next = off;
    w.eof = off >= size;
    // Read from the kept end while a drop freed some of it: read again, from the new end.
    if (first_kept >= 0 && attempt < 4) {
      const Gap after = ReadGap(fd, size);
      if (after.at == gap.at && after.resume > first_kept) continue;
    }
    return w;
  }
}

// ---- Line search ----

namespace {

int ClampContext(int n) { return std::clamp(n, 0, kMaxGrepContext); }

// Hands out the payload of one spool file's frames in pieces of at most 4096 bytes, from the
// first frame up to the length the file had when the search began. The file is read in blocks
// of 64 KiB, so a search costs one system call per block rather than two per frame.
class FrameReader {
 public:
  static constexpr size_t kPiece = 4096;

  FrameReader(int fd, int64_t size, Gap gap) : fd_(fd), size_(size), block_(kBlock), gap_(gap) {}

  // The next piece, or false at the end: the end of the file, an incomplete or unreadable frame,
  // or a frame without its magic (bad() then tells). A step over the dropped range is told once
  // by TakeJump before the piece that follows it.
  bool Next(std::string_view* piece) {
    while (left_ == 0) {
      if (gap_.Holds(next_)) {
        // The record alone, with nothing dropped after it yet, is no jump: the stream goes on
        // there as a plain file would, its lines and counts whole.
        next_ = gap_.resume;
        jumped_ = gap_.dropped() > 0 || gap_.dropped_lines > 0;
        continue;
      }
      if (size_ - next_ < kFrameHeaderSize) return false;
      const char* h = Bytes(next_, kFrameHeaderSize);
      if (h == nullptr) return false;
      FrameHeader f = DecodeHeader(h);
      if (!f.magic_ok) {
        // The search keeps to the length it began with, even where the kept end now lies past it.
        int64_t now = size_;
        if (DroppedSince(fd_, now, next_, gap_)) continue;
        bad_ = true;
        return false;
      }
      const int64_t end = next_ + kFrameHeaderSize + f.length;
      if (end > size_) return false;
      current_ = next_;
      pos_ = next_ + kFrameHeaderSize;
      left_ = f.length;
      next_ = end;
    }
    const size_t k = static_cast<size_t>(std::min<int64_t>(left_, kPiece));
    const char* p = Bytes(pos_, k);
    if (p == nullptr) return false;
    pos_ += static_cast<int64_t>(k);
    left_ -= static_cast<int64_t>(k);
    *piece = std::string_view(p, k);
    return true;
  }

  // The dropped range just stepped over, once.
  std::optional<Gap> TakeJump() {
    if (!jumped_) return std::nullopt;
    jumped_ = false;
    return gap_;
  }
  int64_t current() const { return current_; }
  bool bad() const { return bad_; }

 private:
  static constexpr size_t kBlock = 64 << 10;

  // n bytes (n <= 4096) at file offset off, or nullptr when they cannot be read.
  const char* Bytes(int64_t off, size_t n) {
    if (off < block_off_ || off + static_cast<int64_t>(n) > block_off_ + block_len_) {
      const int64_t want = std::min<int64_t>(static_cast<int64_t>(kBlock), size_ - off);
      ssize_t r = want > 0 ? ReadFullAt(fd_, block_.data(), static_cast<size_t>(want), off) : 0;
      if (r < 0) r = 0;
      block_off_ = off;
      block_len_ = r;
      if (block_len_ < static_cast<int64_t>(n)) return nullptr;
    }
    return block_.data() + (off - block_off_);
  }

  const int fd_;
  const int64_t size_;
  std::vector<char> block_;
  Gap gap_;
  int64_t block_off_ = 0;
  int64_t block_len_ = 0;
  int64_t next_ = kFileHeaderSize;
  int64_t current_ = 0;
  int64_t pos_ = 0;
  int64_t left_ = 0;
  bool bad_ = false;
  bool jumped_ = false;
};

// The pattern as a search over a run of whole lines at once, in multi-line mode: when a line
// matches the pattern alone, this finds a match that starts inside that line or earlier in the
// run, so the lines before the first match it finds cannot match. Patterns whose meaning would
// change (anchors to the whole text, multi-line mode switched off) get none, and every line is
// then matched alone.
std::unique_ptr<RE2> RunFilter(std::string_view pattern, const RE2::Options& opts) {
  const bool anchored_to_text = pattern.find("\\A") != std::string_view::npos ||
                                pattern.find("\\z") != std::string_view::npos;
  const bool clears_flags = pattern.find("(?") != std::string_view::npos && pattern.find('-') != std::string_view::npos;
  if (anchored_to_text || clears_flags) return nullptr;
  auto re = std::make_unique<RE2>("(?m)" + std::string(pattern), opts);
  if (!re->ok()) return nullptr;
  return re;
}

// RE2 reads text as UTF-8, and a byte that is no part of a valid sequence matches nothing there,
// not even `.` or a negated class, so no pattern would match across it. Output is bytes: such a
// byte is read as one character of its own, the ASCII substitute (0x1A), in a copy of the same
// length, so every offset stays the spool's. Text that is valid already is used as it is.
std::string_view Matchable(std::string_view raw, std::string& scratch) {
  size_t i = 0;
  while (i < raw.size() && static_cast<unsigned char>(raw[i]) < 0x80) ++i;
  bool copied = false;
  while (i < raw.size()) {
    if (static_cast<unsigned char>(raw[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(raw.substr(i));
    if (r.rune == 0xFFFD && r.width == 1) {
      if (!copied) scratch.assign(raw.data(), raw.size());
      copied = true;
      scratch[i] = '\x1a';
    }
    i += std::max<size_t>(r.width, 1);
  }
  return copied ? std::string_view(scratch) : raw;
}

void TrimGrepLineInto(std::string_view raw, std::string& out) {
  while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (raw.size() <= 240) {
    out.assign(raw);
    return;
  }
  out.assign(raw.substr(0, 120));
  out.append(" \u2026 ");
  out.append(raw.substr(raw.size() - 120));
}

class GrepScan {
 public:
  GrepScan(const RE2& re, const RE2* run_filter, int before, int after, int max)
      : re_(re), filter_(run_filter), before_(before), after_(after), max_(max),
        ring_(static_cast<size_t>(before)) {}

  void Scan(FrameReader& reader) {
    std::string_view piece;
    while (reader.Next(&piece)) {
      if (auto gap = reader.TakeJump()) Jump(*gap);
      size_t i = 0;
      while (i < piece.size()) {
        if (line_.empty()) boundary_ = reader.current();
        const std::string_view rest = piece.substr(i);
        if (line_.empty() && filter_ != nullptr) {
          // The whole lines that start here and end inside this piece, checked together.
          const void* last = ::memrchr(rest.data(), '\n', rest.size());
          if (last != nullptr) {
            const size_t run = static_cast<size_t>(static_cast<const char*>(last) - rest.data()) + 1;
            ScanRun(rest.substr(0, run));
            i += run;
            continue;
          }
        }
        const void* nl = std::memchr(rest.data(), '\n', rest.size());
        if (nl == nullptr) {
          line_.append(rest);
          consumed_ += static_cast<int64_t>(rest.size());
          i = piece.size();
        } else {
          const size_t j = static_cast<size_t>(static_cast<const char*>(nl) - rest.data());
          consumed_ += static_cast<int64_t>(j) + 1;
          i += j + 1;
          if (line_.empty()) {
            CloseLine(rest.substr(0, j), true);  // whole inside the piece: no copy
          } else {
            line_.append(rest.substr(0, j));
            CloseLine(line_, true);
          }
        }
        if (line_.size() > kMaxGrepLineBytes) HoldLongLine();
      }
    }
    if (!line_.empty()) CloseLine(line_, true);
  }

  GrepResult Take() {
    result_.truncated = static_cast<size_t>(result_.total) > result_.matches.size();
    return std::move(result_);
  }

  // Over the dropped range: the line it cut closes, and counting goes on as if the dropped lines
  // had been read; context does not reach across it.
  void Jump(const Gap& gap) {
    const int64_t closed = line_no_;
    if (!line_.empty()) CloseLine(line_, true);
    line_no_ = closed + gap.dropped_lines;
    consumed_ = gap.resume_payload;
    line_start_ = consumed_;
    ring_count_ = 0;
    pending_.clear();
  }

 private:
  struct PendingAfter {
    size_t at;
    int need;
  };

  // Lines that each end with a newline inside run. Lines before the filter's next match cannot
  // match and skip the pattern; the line holding that match is matched alone.
  void ScanRun(std::string_view run) {
    const std::string_view text = Matchable(run, run_scratch_);
    size_t pos = 0;
    while (pos < run.size()) {
      re2::StringPiece found;
      size_t candidate = run.size();
      if (filter_->Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, &found, 1)) {
        candidate = static_cast<size_t>(found.data() - text.data());
      }
      if (pending_.empty()) pos = SkipLines(run, pos, candidate);
      while (pos < run.size()) {
        const size_t e = LineEnd(run, pos);
        const bool test = e >= candidate;
        consumed_ += static_cast<int64_t>(e - pos) + 1;
        CloseLine(run.substr(pos, e - pos), test);
        pos = e + 1;
        if (test) break;
      }
    }
  }

  static size_t LineEnd(std::string_view run, size_t pos) {
    return static_cast<size_t>(static_cast<const char*>(std::memchr(run.data() + pos, '\n', run.size() - pos)) -
                               run.data());
  }

  // Closes the lines from pos that end before candidate, none of which matches, while no match
  // waits for after-context: they are only counted, and the last `before` of them remembered.
  // Returns where the first line not closed starts.
  size_t SkipLines(std::string_view run, size_t pos, size_t candidate) {
    struct Skipped {
      size_t pos, end;
      int64_t line_no, offset;
    };
    std::array<Skipped, kMaxGrepContext> last{};
    size_t kept = 0, next = 0;
    while (pos < run.size()) {
      const size_t e = LineEnd(run, pos);
      if (e >= candidate) break;
      ++line_no_;
      if (!ring_.empty()) {
        last[next] = {pos, e, line_no_, line_start_};
        next = (next + 1) % ring_.size();
        kept = std::min(kept + 1, ring_.size());
      }
      consumed_ += static_cast<int64_t>(e - pos) + 1;
      line_start_ = consumed_;
      pos = e + 1;
    }
    for (size_t k = 0; k < kept; ++k) {
      const Skipped& l = last[(next + ring_.size() - kept + k) % ring_.size()];
      Remember(run.substr(l.pos, l.end - l.pos), l.line_no, l.offset);
    }
    return pos;
  }

  // A line past kMaxGrepLineBytes stays one line however long it grows: what is held so far is
  // matched, and only its first bytes (for its shown text) and its last ones (so that a match
  // across the cut is still found) are kept while the rest of it is read.
  void HoldLongLine() {
    // In the line's later parts the first byte is context: it is not where the line starts, so
    // an anchor to the line's start cannot match there.
    const size_t start = long_ ? 1 : 0;
    if (!long_) {
      long_ = true;
      long_matched_ = false;
      long_head_.assign(line_, 0, kShownHead);
    }
    // The last byte is context too: the line goes on after it.
    if (!long_matched_) long_matched_ = MatchPart(line_, start, line_.size() - 1);
    line_.erase(0, line_.size() - kLongLineOverlap);
  }

  // The pattern against line's bytes from start to end, the bytes around them only as context.
  bool MatchPart(std::string_view line, size_t start, size_t end) const {
    if (end < start) return false;
    const std::string_view text = Matchable(line, part_scratch_);
    return re_.Match(re2::StringPiece(text.data(), text.size()), start, end, RE2::UNANCHORED, nullptr, 0);
  }

  void CloseLine(std::string_view raw, bool may_match) {
    ++line_no_;
    std::string joined;
    bool match;
    if (long_) {
      match = may_match && (long_matched_ || MatchPart(raw, 1, raw.size()));
      // The shown text is the line's first and last bytes, as for any long line.
      joined = long_head_;
      joined.append(raw.substr(raw.size() > kShownTail ? raw.size() - kShownTail : 0));
      raw = joined;
      long_ = false;
    } else {
      if (may_match) {
        const std::string_view text = Matchable(raw, line_scratch_);
        match = RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re_);
      } else {
        match = false;
      }
    }
    if (match) ++result_.total;
    const bool keep = match && static_cast<int>(result_.matches.size()) < max_;
    if (keep || !pending_.empty()) {
      GrepLine gl{line_no_, line_start_, TrimGrepLine(raw)};
      FeedPending(gl);
      if (keep) {
        GrepMatch m;
        static_cast<GrepLine&>(m) = std::move(gl);
        m.boundary = boundary_;
        for (size_t k = 0; k < ring_count_; ++k) {
          m.before.push_back(ring_[(ring_next_ + ring_.size() - ring_count_ + k) % ring_.size()]);
        }
        result_.matches.push_back(std::move(m));
        if (after_ > 0) pending_.push_back({result_.matches.size() - 1, after_});
      }
    }
    Remember(raw, line_no_, line_start_);
    line_.clear();
    line_start_ = consumed_;
  }

  void FeedPending(const GrepLine& gl) {
    for (auto& p : pending_) {
      result_.matches[p.at].after.push_back(gl);
      --p.need;
    }
    std::erase_if(pending_, [](const PendingAfter& p) { return p.need <= 0; });
  }

  // The before-ring keeps the last `before` lines in slots that are reused, so remembering a
  // line costs a copy of its shown text and no allocation once the slots have grown.
  void Remember(std::string_view raw, int64_t line_no, int64_t offset) {
    if (ring_.empty()) return;
    GrepLine& slot = ring_[ring_next_];
    slot.line_no = line_no;
    slot.offset = offset;
    TrimGrepLineInto(raw, slot.line);
    ring_next_ = (ring_next_ + 1) % ring_.size();
    ring_count_ = std::min(ring_count_ + 1, ring_.size());
  }

  const RE2& re_;
  const RE2* const filter_;
  const int before_;
  const int after_;
  const int max_;
  GrepResult result_;
  std::vector<GrepLine> ring_;
  size_t ring_next_ = 0;
  size_t ring_count_ = 0;
  std::vector<PendingAfter> pending_;
  // Of a long line's head, 120 bytes are shown; its tail is held with a margin for the carriage
  // returns the shown text drops.
  static constexpr size_t kShownHead = 120;
  static constexpr size_t kShownTail = 4096;
  static constexpr size_t kLongLineOverlap = 8192;
  static_assert(kLongLineOverlap >= kShownTail && kLongLineOverlap < kMaxGrepLineBytes);

  // Copies of text with bytes of invalid UTF-8 substituted (Matchable), reused across lines.
  std::string run_scratch_;
  std::string line_scratch_;
  mutable std::string part_scratch_;
  std::string line_;
  bool long_ = false;          // line_ holds only the last bytes of a long line
  bool long_matched_ = false;  // a part of it already read matched
  std::string long_head_;      // its first bytes
  int64_t line_no_ = 0;
  int64_t line_start_ = 0;
  int64_t consumed_ = 0;
  int64_t boundary_ = kFileHeaderSize;
};

}  // namespace

Result<GrepResult> SpoolStream::Grep(std::string_view pattern, int before, int after, int max) const {
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re.ok()) return Fail(Errorf("jobs: grep pattern: {}", re.error()));
  std::unique_ptr<RE2> filter = RunFilter(pattern, opts);
  before = ClampContext(before);
  after = ClampContext(after);
  if (max <= 0) max = kDefaultGrepMatches;
  max = std::min(max, kMaxGrepMatches);

  auto opened = OpenSpool(path_);
  if (!opened) return Fail(opened.error());
  FrameReader reader(opened->fd.get(), opened->size, ReadGap(opened->fd.get(), opened->size));
  GrepScan scan(re, filter.get(), before, after, max);
  scan.Scan(reader);
  if (reader.bad()) {
    return Fail(BadOffset(fmt::format(
        "{} carries a frame that does not start with the magic (is this a spool from another program?)", path_)));
  }
  return scan.Take();
}

std::string TrimGrepLine(std::string_view raw) {
  std::string out;
  TrimGrepLineInto(raw, out);
  return out;
}

// ---- JSON forms ----

json::Value Window::ToJSON() const {
  json::Value v = json::Value::object();
  v["data"] = data;
  v["next"] = next;
  v["at_current_end"] = eof;
  v["truncated"] = truncated;
  if (dropped != 0) v["dropped"] = dropped;
  return v;
}

json::Value GrepLine::ToJSON() const {
  json::Value v = json::Value::object();
  v["line_no"] = line_no;
  v["offset"] = offset;
  v["line"] = line;
  return v;
}

json::Value GrepMatch::ToJSON() const {
  json::Value v = GrepLine::ToJSON();
  v["boundary"] = boundary;
  auto list = [](const std::vector<GrepLine>& lines) {
    json::Value a = json::Value::array();
    for (const auto& l : lines) a.push_back(l.ToJSON());
    return a;
  };
  if (!before.empty()) v["before"] = list(before);
  if (!after.empty()) v["after"] = list(after);
  return v;
}

json::Value GrepResult::ToJSON() const {
  json::Value v = json::Value::object();
  // A list always, an empty one without a match: a reader need not tell null from a list.
  json::Value a = json::Value::array();
  for (const auto& m : matches) a.push_back(m.ToJSON());
  v["matches"] = std::move(a);
  v["total"] = total;
  v["truncated"] = truncated;
  return v;
}

namespace {

json::Value StringsOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  json::Value a = json::Value::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

// Reads the members of one JSON object into a record: any order, unknown keys ignored, missing
// and null ones left as they are; a value of the wrong type is an error naming the key.
class ObjectReader {
 public:
  explicit ObjectReader(const json::Value& v) : v_(v) {}

  template <class T>
  kiv::Status Integer(const char* key, T* out) const {
    const json::Value* m = Find(key);
    if (m == nullptr) return Ok();
    if (m->is_number_unsigned()) {
      uint64_t u = m->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return OutOfRange(key, m);
      *out = static_cast<T>(u);
      return Ok();
    }
    if (m->is_number_integer()) {
      int64_t i = m->get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return OutOfRange(key, m);
      } else {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
          return OutOfRange(key, m);
        }
      }
      *out = static_cast<T>(i);
      return Ok();
    }
    return WrongType(key, "an integer", m);
  }

  kiv::Status String(const char* key, std::string* out) const {
    const json::Value* m = Find(key);
    if (m == nullptr) return Ok();
    if (!m->is_string()) return WrongType(key, "a string", m);
    *out = m->get<std::string>();
    return Ok();
  }

  kiv::Status Bool(const char* key, bool* out) const {
    const json::Value* m = Find(key);
    if (m == nullptr) return Ok();
    if (!m->is_boolean()) return WrongType(key, "true or false", m);
    *out = m->get<bool>();
    return Ok();
  }

  kiv::Status Strings(const char* key, std::vector<std::string>* out) const {
    const json::Value* m = Find(key);
    if (m == nullptr) return Ok();
    if (!m->is_array()) return WrongType(key, "a list of strings", m);
    std::vector<std::string> list;
    list.reserve(m->size());
    for (const auto& e : *m) {
      if (!e.is_string()) return WrongType(key, "a list of strings", m);
      list.push_back(e.get<std::string>());
    }
    *out = std::move(list);
    return Ok();
  }

  const json::Value* Find(const char* key) const {
    auto it = v_.find(key);
    if (it == v_.end() || it->is_null()) return nullptr;
    return &*it;
  }

 private:
  static kiv::Status WrongType(const char* key, const char* want, const json::Value* got) {
    return Fail(Errorf("key {}: want {}, not {}", key, want, got->type_name()));
  }
  static kiv::Status OutOfRange(const char* key, const json::Value* got) {
    return Fail(Errorf("key {}: {} is out of range", key, got->dump()));
  }

  const json::Value& v_;
};

kiv::Status NotObject(const json::Value& v) {
  return Fail(Errorf("want an object, not {}", v.type_name()));
}

}  // namespace

json::Value Spec::ToJSON() const {
  json::Value v = json::Value::object();
  v["ID"] = id;
  v["Argv"] = StringsOrNull(argv);
  v["Cwd"] = cwd;
  v["Env"] = StringsOrNull(env);
  v["Mode"] = mode;
  v["Stdin"] = want_stdin;
  v["Stdout"] = want_stdout;
  v["Stderr"] = want_stderr;
  v["Notify"] = notify;
  v["GraceMS"] = grace_ms;
  v["HeartbeatMS"] = heartbeat_ms;
  v["Host"] = host;
  return v;
}

Result<Spec> Spec::FromJSON(const json::Value& v) {
  if (!v.is_object()) return Fail(NotObject(v).error());
  ObjectReader r(v);
  Spec s;
  for (const kiv::Status& st : {r.Integer("ID", &s.id), r.Strings("Argv", &s.argv), r.String("Cwd", &s.cwd),
                           r.Strings("Env", &s.env), r.String("Mode", &s.mode), r.Bool("Stdin", &s.want_stdin),
                           r.Bool("Stdout", &s.want_stdout), r.Bool("Stderr", &s.want_stderr),
                           r.Bool("Notify", &s.notify), r.Integer("GraceMS", &s.grace_ms),
                           r.Integer("HeartbeatMS", &s.heartbeat_ms), r.String("Host", &s.host)}) {
    if (!st) return Fail(st.error());
  }
  return s;
}

json::Value Meta::ToJSON() const {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["spec"] = spec.ToJSON();
  v["pid"] = pid;
  v["pgid"] = pgid;
  v["pid_start"] = pid_start;
  v["state"] = state;
  if (exit_code != 0) v["exit_code"] = exit_code;
  if (!term_signal.empty()) v["term_signal"] = term_signal;
  if (started_at != 0) v["started_at"] = started_at;
  if (ended_at != 0) v["ended_at"] = ended_at;
  if (last_output_at != 0) v["last_output_at"] = last_output_at;
  if (bytes != 0) v["bytes"] = bytes;
  v["spool"] = spool;
  if (owner_pid != 0) v["owner_pid"] = owner_pid;
  if (owner_start != 0) v["owner_start"] = owner_start;
  if (keeper_pid != 0) v["keeper_pid"] = keeper_pid;
  if (keeper_start != 0) v["keeper_start"] = keeper_start;
  if (ended_away) v["ended_away"] = true;
  if (!lost.empty()) v["lost"] = lost;
  if (notify_next != 0) v["notify_next"] = notify_next;
  return v;
}

Result<Meta> Meta::FromJSON(const json::Value& v) {
  if (!v.is_object()) return Fail(NotObject(v).error());
  ObjectReader r(v);
  Meta m;
  for (const kiv::Status& st :
       {r.Integer("id", &m.id), r.Integer("pid", &m.pid), r.Integer("pgid", &m.pgid),
        r.Integer("pid_start", &m.pid_start), r.String("state", &m.state), r.Integer("exit_code", &m.exit_code),
        r.String("term_signal", &m.term_signal), r.Integer("started_at", &m.started_at),
        r.Integer("ended_at", &m.ended_at), r.Integer("last_output_at", &m.last_output_at),
        r.Integer("bytes", &m.bytes), r.String("spool", &m.spool), r.Integer("owner_pid", &m.owner_pid),
        r.Integer("owner_start", &m.owner_start), r.Integer("keeper_pid", &m.keeper_pid),
        r.Integer("keeper_start", &m.keeper_start), r.Bool("ended_away", &m.ended_away), r.String("lost", &m.lost),
        r.Integer("notify_next", &m.notify_next)}) {
    if (!st) return Fail(st.error());
  }
  if (const json::Value* s = r.Find("spec")) {
    auto spec = Spec::FromJSON(*s);
    if (!spec) return Fail(Wrap("key spec", spec.error()));
    m.spec = std::move(*spec);
  }
  return m;
}

std::string MetaText(const Meta& meta) { return json::EncodeIndent(meta.ToJSON()) + "\n"; }

namespace {

// meta.json is small; anything much larger is not one of ours.
constexpr size_t kMetaMaxBytes = 16 << 20;
constexpr int kMetaMaxDepth = 16;

// Rewrites of one job directory's meta.json hold the lock its path hashes to, so two never
// write meta.json.tmp at once. A fixed set of locks: the number of jobs does not grow it.
std::mutex& MetaLock(const std::string& dir) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(dir) % locks.size()];
}

}  // namespace

kiv::Status WriteMeta(const Meta& meta) {
  if (meta.spool.empty()) {
    return Fail(Errorf("jobs: write meta of job {}: the job has no spool directory", meta.id));
  }
  const std::string text = MetaText(meta);
  const std::string final_path = meta.spool + "/meta.json";
  std::lock_guard lock(MetaLock(meta.spool));
  // Synced before the rename, so a crash leaves the old file or the new one, never an empty one.
  auto ok = WriteFileAtomic(final_path, text, AtomicWrite{.sync = true});
  if (!ok) {
    const bool renaming = ok.error().message().starts_with("rename ");
    return Fail(Wrap(fmt::format("jobs: {} meta of job {}", renaming ? "install" : "write", meta.id), ok.error()));
  }
  return Ok();
}

Result<Meta> ReadMeta(const std::string& dir) {
  const std::string path = dir + "/meta.json";
  auto text = ReadRegularFile(path, kMetaMaxBytes);
  if (!text) return Fail(text.error());
  auto v = json::Parse(*text, json::Limits{kMetaMaxBytes, kMetaMaxDepth});
  if (!v) return Fail(Wrap(fmt::format("jobs: parse {}", path), v.error()));
  auto m = Meta::FromJSON(*v);
  if (!m) return Fail(Wrap(fmt::format("jobs: parse {}", path), m.error()));
  return m;
}

Result<int64_t> DirSize(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(OsError("open", dir, errno));
  const int dfd = ::dirfd(d);
  int64_t total = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    // The blocks allocated, not the length: a bounded spool punches holes in what it dropped and
    // keeps its length.
    total += static_cast<int64_t>(st.st_blocks) * 512;
  }
  ::closedir(d);
  return total;
}

}  // namespace kiv::jobs
