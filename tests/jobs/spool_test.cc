/*
 * Checks the spool format, the streams that write and read it, the job metadata beside it and the
 * disk usage of a job directory. Many cases build the expected bytes with FileHeaderBytes and
 * FrameBytes and compare them with what SpoolStream wrote, or write such bytes, sometimes damaged,
 * and read them back through ReadOnly, ReadWindow and Grep. A window's next offset is the start of
 * the following read, so multi-window tests chain on it. Later cases hold a stream to a bound and
 * check that writer, follower and searcher agree on the dropped range. State lives in a per-test
 * temporary directory.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <tuple>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "jobs/spool.h"
#include "testing/temp_dir.h"

namespace kiv::jobs {
namespace {

using kiv::testing::TempDir;

// Opens in binary mode and copies the stream buffer whole, so zero bytes and newlines survive. A
// file that cannot be opened gives an empty string, not a failure.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Truncates first, so a test can reuse one path for many contents, as the damage test does for
// each of its rounds.
void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// Counts this process's open descriptors through /proc, skipping "." and "..". The descriptor
// opendir itself holds is counted too, so the result is one too high each time; compare two counts
// and the extra one cancels out.
int OpenFdCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Reports a failed Create with its message. It uses EXPECT rather than ASSERT because the ASSERT
// macros return without a value, which a function returning a pointer cannot do.
std::unique_ptr<SpoolStream> MustCreate(const std::string& path, const std::string& name = "stdout") {
  auto s = SpoolStream::Create(path, name);
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

// A spool file made of the header and the given payloads, one frame each.
std::string SpoolBytes(const std::vector<std::string>& payloads, int64_t at = 1000) {
  std::string out = FileHeaderBytes();
  // Timestamps rise by one per frame from the starting value, so neighbouring frames never carry
  // the same time.
  for (const auto& p : payloads) out += FrameBytes(p, at++);
  return out;
}

// Pins the layout byte for byte. A file header is 16 bytes: an 8-byte tag and 8 zeros. A frame
// header is also 16: a 4-byte magic, an 8-byte little-endian time and a 4-byte little-endian
// payload length. Files already on disk depend on this, and so do the offsets worked out by hand
// in the window cases below.
TEST(SpoolFormatTest, HeaderAndFrameBytes) {
  // The lengths are passed to std::string explicitly because the literals hold zero bytes, at
  // which a plain C string would end.
  EXPECT_EQ(FileHeaderBytes(), std::string("KIVJOB01\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(FrameBytes("hi", 0x0102030405060708),
            std::string("KJOB\x08\x07\x06\x05\x04\x03\x02\x01\x02\x00\x00\x00hi", 18));
  // An empty payload still makes a full 16-byte frame, and a negative time is stored as its two's
  // complement bytes.
  EXPECT_EQ(FrameBytes("", -1), std::string("KJOB\xff\xff\xff\xff\xff\xff\xff\xff\0\0\0\0", 16));
  // Bytes 12 to 15 are the length field. 70000 is 0x00011170, which little-endian gives 70 11 01
  // 00, so the length is shown to use more than two bytes.
  EXPECT_EQ(FrameBytes(std::string(70000, 'x'), 0).substr(12, 4), std::string("\x70\x11\x01\x00", 4));
}

TEST(SpoolStreamTest, CreateWritesHeaderWithMode0600AndRefusesAnExistingFile) {
  TempDir dir;
  const std::string path = dir.Join("stdout");
  auto s = MustCreate(path);
  EXPECT_EQ(s->name(), "stdout");
  EXPECT_EQ(ReadFileBytes(path), FileHeaderBytes());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // End is a file offset, not a payload count: a new stream ends right after its 16-byte header.
  EXPECT_EQ(s->End(), 16);

  auto again = SpoolStream::Create(path, "stdout");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "jobs: create spool stream " + path + ": open " + path + ": File exists");
  // The refused Create must not have truncated or rewritten the file that was already there.
  EXPECT_EQ(ReadFileBytes(path), FileHeaderBytes());

  // A missing parent directory must stay recognisable through IsNotExist even though the error has
  // been wrapped in more text.
  auto missing = SpoolStream::Create(dir.Join("no/such"), "stdout");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

// Keeps a model beside the stream (the whole payload, the expected file bytes and the expected
// index) and compares all of it after the last append. The model is the definition of the index:
// entry k is the start of the frame whose payload brings the running total to k+1 MiB or more.
TEST(SpoolStreamTest, AppendKeepsSizeCountersTailAndIndex) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // payload sizes appended, bytes 'a'+i%26 by position
    // 600 frames of 4096 bytes are 2457600 bytes, past 2 MiB but short of 3, so two entries. A
    // 100-byte frame followed by one of 2621440 crosses both the first and second MiB inside the
    // second frame, so that frame's start is entered twice.
    size_t want_index;
  };
  const std::vector<Case> cases = {
      {"one small frame", {5}, 0},
      {"empty payload", {0, 3}, 0},
      {"tail shorter than 2048 joins frames", {1000, 1000}, 0},
      {"tail cut to the last 2048 bytes", {1500, 1500}, 0},
      {"a payload of 2048 or more replaces the tail", {100, 3000}, 0},
      {"one entry per MiB", std::vector<size_t>(600, 4096), 2},
      {"a frame over a MiB is entered twice", {100, (5u << 20) / 2}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("pty");
    auto s = MustCreate(path, "pty");
    std::string all, want_file = FileHeaderBytes();
    std::vector<int64_t> want_idx;
    int64_t at = 1700000000000;
    size_t pos = 0;
    for (size_t n : c.sizes) {
      std::string payload(n, '\0');
      // The letter pattern runs on across frames, so a tail that joined frames in the wrong order
      // or dropped bytes between them would not match.
      for (char& ch : payload) ch = static_cast<char>('a' + (pos++ % 26));
      // Taken before the frame is added to the model, because the index points at a frame's header
      // and not at the payload byte that crossed the limit.
      const int64_t start = static_cast<int64_t>(want_file.size());
      ASSERT_TRUE(s->Append(payload, at));
      all += payload;
      want_file += FrameBytes(payload, at);
      // A loop rather than a single test, since one frame can cross several MiB limits and must
      // then be entered once for each.
      while (static_cast<int64_t>(all.size()) >= static_cast<int64_t>(want_idx.size() + 1) << 20) {
        want_idx.push_back(start);
      }
      ++at;
    }
    // Comparing to a bool keeps a failure from printing both strings, which run to megabytes in
    // the larger cases.
    EXPECT_EQ(ReadFileBytes(path) == want_file, true);
    EXPECT_EQ(s->End(), static_cast<int64_t>(want_file.size()));
    EXPECT_EQ(s->Stats().bytes, static_cast<int64_t>(all.size()));
    EXPECT_EQ(s->Stats().last_at, at - 1);
    // The tail is the last 2048 payload bytes, or everything when there is less. Sizes 1500 and
    // 1500 leave 548 bytes of the first payload and all of the second.
    EXPECT_EQ(s->TailString(), all.substr(all.size() - std::min<size_t>(all.size(), 2048)));
    EXPECT_EQ(s->Index(), want_idx);
    EXPECT_EQ(s->Index().size(), c.want_index);
  }
}

// After CloseWriter an append must fail without touching the counters or the tail. End falls to 0
// because there is no write position any more, yet reading still works, since a window does not
// depend on the writer's handle.
TEST(SpoolStreamTest, AppendWithoutWriterFailsAndChangesNothing) {
  TempDir dir;
  auto s = MustCreate(dir.Join("stdout"));
  ASSERT_TRUE(s->Append("abc", 1));
  s->CloseWriter();
  auto r = s->Append("def", 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(s->Stats().bytes, 3);
  EXPECT_EQ(s->TailString(), "abc");
  EXPECT_EQ(s->End(), 0);
  auto w = s->ReadWindow(0, 0);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->data, "abc");
}

// One read and its expected outcome. When err is set, only the error is compared and the fields
// for the window are ignored.
struct WindowCase {
  const char* name;
  std::string file;  // the spool file's bytes
  int64_t from;
  int64_t max;
  // Expected window, or the expected error text with "<p>" standing for the path.
  std::string data;
  // File offset of the first byte after the last frame returned, which is where the next read
  // starts.
  int64_t next = 0;
  // eof and truncated are separate answers. eof means the window reached the end of the file on a
  // whole frame; truncated means whole frames remain that did not fit. Both are false when only an
  // incomplete frame is left: nothing more can be read yet, but the file does not end cleanly.
  bool eof = false;
  bool truncated = false;
  // Must contain "<p>" once when it is not empty, because the loop replaces the marker without
  // checking that it was found.
  std::string err;
  // Separates a caller's wrong offset, or damage met on the walk, from other refusals such as a
  // frame larger than the window.
  bool bad_offset = false;  // the error matches ErrBadOffset
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Writes each case's bytes to a file, reads one window through a read-only stream and compares the
// result or the error text. No index is built here, so offsets are checked by walking the frames
// from the start of the file.
TEST(SpoolWindowTest, Cases) {
  // Each frame is 16 bytes plus its payload: 16 + 22 = 38, 38 + 21 = 59, 59 + 22 = 81. From -44
  // means 81 - 44 = 37, one byte before the second frame, so the read starts at the first frame's
  // start, 16. From -43 is exactly 38.
  const std::string three = SpoolBytes({"alpha\n", "beta\n", "gamma\n"});  // frames at 16, 38, 59; size 81
  // Frames of 4096 take 4112 bytes on disk, so they start at 16, 4128 and 8240 and the file ends
  // at 12352.
  const std::string f4k = SpoolBytes({Repeat('a', 4096), Repeat('b', 4096), Repeat('c', 4096)});
  // With a maximum of 5000 the second 3000-byte payload would make 6000, so the window stops after
  // one frame, at 16 + 3016 = 3032. Frames are never split to fill a window.
  const std::string f3k = SpoolBytes({Repeat('a', 3000), Repeat('b', 3000), Repeat('c', 3000)});
  // Larger than the biggest window, so the cap and not the end of the file decides. The
  // 262144-byte window takes exactly 64 of the 80 frames.
  std::vector<std::string> many(80, Repeat('m', 4096));  // 320 KiB of payload
  const std::string big = SpoolBytes(many);
  // The small frame takes 17 bytes, which puts the large one at 33. The read is refused although
  // the first frame alone would have fitted, so a caller never stops quietly in front of a frame
  // it could not get past.
  std::string oversized = FileHeaderBytes() + FrameBytes("x", 0) + FrameBytes(Repeat('o', 300000), 0);
  // Keeps the 16-byte header and 3 of the 6 payload bytes. The window stops at 81, the start of
  // that frame, so a later read from next picks it up once it is whole.
  std::string incomplete = three + FrameBytes("delta\n", 9).substr(0, 19);
  std::string bad_magic = three;
  // Offset 38 is the second frame's first byte. Reading from 0 fails as a whole rather than
  // returning the intact first frame, and checking 59 fails because the walk cannot get past 38.
  // Counting back 30 bytes gives 51, whose walk also stops at 38, and there the error names 38.
  bad_magic[38] = 'X';  // the second frame's magic
  // Frames start at 16, 32 and 49 and the file ends at 65. An empty payload adds no data, but its
  // start is still a valid offset.
  std::string empty_frames = SpoolBytes({"", "a", ""});

  const std::vector<WindowCase> cases = {
      {"header only, from 0", FileHeaderBytes(), 0, 0, "", 16, true, false},
      {"shorter than the header, from 0", "KIVJ", 0, 0, "", 0, false, false,
       "offset is not a frame boundary: offset 0 is outside <p> (4 bytes, read from 0)", true},
      {"all from 0", three, 0, 0, "alpha\nbeta\ngamma\n", 81, true, false},
      {"from a boundary", three, 38, 0, "beta\ngamma\n", 81, true, false},
      {"from the last boundary", three, 59, 0, "gamma\n", 81, true, false},
      {"from the length: empty at the end", three, 81, 0, "", 81, true, false},
      {"from length + 1: outside", three, 82, 0, "", 0, false, false,
       "offset is not a frame boundary: offset 82 is outside <p> (81 bytes, read from 0)", true},
      {"from 5: inside the header", three, 5, 0, "", 0, false, false,
       "offset is not a frame boundary: offset 5 is inside the header of <p> (read from 0)", true},
      {"from 15: inside the header", three, 15, 0, "", 0, false, false,
       "offset is not a frame boundary: offset 15 is inside the header of <p> (read from 0)", true},
      {"inside a frame's payload", three, 40, 0, "", 0, false, false,
       "offset is not a frame boundary: offset 40 in <p> is inside a frame's payload (read from 0)", true},
      {"inside the last frame", three, 80, 0, "", 0, false, false,
       "offset is not a frame boundary: offset 80 in <p> is inside a frame's payload (read from 0)", true},
      {"from -1: the last frame", three, -1, 0, "gamma\n", 81, true, false},
      {"from -N past the start: from 16", three, -1000, 0, "alpha\nbeta\ngamma\n", 81, true, false},
      {"from -65: exactly the first frame", three, -65, 0, "alpha\nbeta\ngamma\n", 81, true, false},
      {"from -43: exactly the second frame", three, -43, 0, "beta\ngamma\n", 81, true, false},
      {"from -44: the straddling first frame is read whole", three, -44, 0, "alpha\nbeta\ngamma\n", 81, true, false},
      {"from -30: the straddling second frame is read whole", three, -30, 0, "beta\ngamma\n", 81, true, false},
      {"from -2: the last bytes, in their frame", f4k, -2, 0, Repeat('c', 4096), 12352, true, false},
      {"max 0 reads up to 16384", big, 0, 0, Repeat('m', 16384), 16 + 4 * 4112, false, true},
      {"max 100 reads up to 4096", big, 0, 100, Repeat('m', 4096), 16 + 4112, false, true},
      {"max 10,000,000 reads up to 262144", big, 0, 10000000, Repeat('m', 262144), 16 + 64 * 4112, false, true},
      {"4096-byte frames, max 4096: one frame", f4k, 0, 4096, Repeat('a', 4096), 4128, false, true},
      {"4096-byte frames, max 4096: the next continues", f4k, 4128, 4096, Repeat('b', 4096), 8240, false, true},
      {"4096-byte frames, max 4096: the last", f4k, 8240, 4096, Repeat('c', 4096), 12352, true, false},
      {"three 3000-byte frames, max 5000", f3k, 0, 5000, Repeat('a', 3000), 3032, false, true},
      {"a frame larger than the window is refused", oversized, 0, 0, "", 0, false, false,
       "jobs: frame at 33 in <p> carries 300000 bytes, more than the 16384-byte window (is this a spool from "
       "another program?)"},
      {"incomplete last frame: not yet written", incomplete, 0, 0, "alpha\nbeta\ngamma\n", 81, false, false},
      {"incomplete last frame from its start", incomplete, 81, 0, "", 81, false, false},
      {"incomplete last frame, from -1", incomplete, -1, 0, "", 81, false, false},
      {"damaged magic met from 0", bad_magic, 0, 0, "", 0, false, false,
       "offset is not a frame boundary: offset 0 in <p> (read from 0)", true},
      {"damaged magic while checking an offset", bad_magic, 59, 0, "", 0, false, false,
       "offset is not a frame boundary: offset 59 in <p> is inside a frame's payload (read from 0)", true},
      {"damaged magic met anchoring from the end", bad_magic, -30, 0, "", 0, false, false,
       "offset is not a frame boundary: offset 38 in <p> (read from 0)", true},
      {"empty frames are read through", empty_frames, 0, 0, "a", 65, true, false},
      {"an empty frame's start is a boundary", empty_frames, 32, 0, "a", 65, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("stdout");
    WriteFileBytes(path, c.file);
    // ReadOnly returns a stream even for a file whose content is bad; errors come from the read
    // itself.
    auto s = SpoolStream::ReadOnly(path, "stdout");
    auto w = s->ReadWindow(c.from, c.max);
    if (!c.err.empty()) {
      ASSERT_FALSE(w);
      std::string want = c.err;
      want.replace(want.find("<p>"), 3, path);
      EXPECT_EQ(w.error().message(), want);
      EXPECT_EQ(Is(w.error(), ErrBadOffset), c.bad_offset);
      continue;
    }
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->data == c.data, true) << w->data.size() << " bytes";
    EXPECT_EQ(w->next, c.next);
    EXPECT_EQ(w->eof, c.eof);
    EXPECT_EQ(w->truncated, c.truncated);
    if (!w->data.empty()) {
      // Repeats the size rule independently of the table: a maximum below 1 means 16384, and other
      // values are clamped to the range 4096 to 262144. An explicit 100 therefore reads up to
      // 4096.
      EXPECT_LE(static_cast<int64_t>(w->data.size()), c.max < 1 ? 16384 : std::clamp<int64_t>(c.max, 4096, 262144));
    }
  }
}

// Follows next from window to window and expects the payloads joined together to equal everything
// appended. A frame returned twice or skipped at a window's edge would show up here.
TEST(SpoolWindowTest, ReadsContinueFromNextWithoutAGap) {
  TempDir dir;
  auto s = MustCreate(dir.Join("stdout"));
  std::string all;
  for (int i = 0; i < 50; ++i) {
    // Sizes vary so that window edges fall at different places among the frames. The longest
    // payload is 4078 bytes, under the 5000-byte window, so no frame is refused as too large.
    std::string p = std::to_string(i) + ":" + std::string(static_cast<size_t>(i * 97 % 4096), 'z') + "\n";
    ASSERT_TRUE(s->Append(p, i));
    all += p;
  }
  std::string got;
  int64_t from = 0;
  // The limit stops the test from looping forever if next ever failed to advance. Each window
  // holds at least one of the 50 frames, so 100 rounds are more than enough.
  for (int guard = 0; guard < 100; ++guard) {
    auto w = s->ReadWindow(from, 5000);
    ASSERT_TRUE(w) << w.error().message();
    got += w->data;
    from = w->next;
    if (w->eof) break;
  }
  EXPECT_EQ(got == all, true);
}

TEST(SpoolWindowTest, AppendedAfterTheReadStartsIsNotSeenAndTheIndexIsUsed) {
  TempDir dir;
  auto s = MustCreate(dir.Join("stdout"));
  const std::string frame(4096, 'q');
  // 256 frames of 4096 bytes make 1 MiB, so 3 * 256 + 10 frames cross three limits and leave ten
  // frames after the last index entry.
  for (int i = 0; i < 3 * 256 + 10; ++i) ASSERT_TRUE(s->Append(frame, i));
  ASSERT_EQ(s->Index().size(), 3u);
  const int64_t size = s->End();
  // Offsets near the end are checked from the index, and a read from the end shows the last frame.
  auto last = s->ReadWindow(-1, 0);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->next, size);
  EXPECT_EQ(last->data, frame);
  // 4112 is exactly one frame with its header, so counting back that far lands on the last frame's
  // start and must not pull in the frame before it.
  auto tail = s->ReadWindow(-4112, 0);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->data, frame);
  auto mid = s->ReadWindow(size - 4112, 0);
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->data, frame);
  // 4000 bytes before the end is 112 bytes into the last frame. An absolute offset there is
  // refused, while a negative one would have been moved back to the frame's start.
  auto inside = s->ReadWindow(size - 4000, 0);
  ASSERT_FALSE(inside);
  EXPECT_TRUE(Is(inside.error(), ErrBadOffset));
  // WalkStart gives the last index entry at or before an offset, or 16, the first frame, when the
  // offset lies before every entry. An offset equal to an entry returns that entry.
  EXPECT_EQ(s->WalkStart(size), s->Index().back());
  EXPECT_EQ(s->WalkStart(s->Index()[0] - 1), 16);
  EXPECT_EQ(s->WalkStart(s->Index()[1]), s->Index()[1]);

  // A reader sees the file as it was when it opened it.
  auto w = s->ReadWindow(size, 0);
  ASSERT_TRUE(w);
  // The window taken before this append keeps its eof answer. Reading again from its next must
  // return only the new payload, so reaching the current end is not final.
  ASSERT_TRUE(s->Append("later", 1));
  EXPECT_TRUE(w->eof);
  auto after = s->ReadWindow(w->next, 0);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->data, "later");
}

// Damaged files (flipped bytes, huge or cut lengths, cut files): every reader answers or refuses
// with an error, never crashes, never reads past the file, and a window never exceeds its cap.
TEST(SpoolReaderTest, DamagedFilesAreAnsweredOrRefused) {
  std::vector<std::string> payloads;
  for (int i = 0; i < 40; ++i) payloads.push_back(std::string(static_cast<size_t>(i * 37 % 300), 'a' + i % 26) + "\n");
  const std::string good = SpoolBytes(payloads);
  // A fixed seed makes the damage the same on each run, so a failing round can be repeated.
  std::mt19937 rng(46);
  TempDir dir;
  const std::string path = dir.Join("stdout");
  for (int round = 0; round < 300; ++round) {
    std::string bytes = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % bytes.size();
      switch (rng() % 3) {
        case 0:
          bytes[at] = static_cast<char>(rng());
          break;
        case 1:  // a frame length of up to 4 GiB
          // Four 0xff bytes over a length field claim almost 4 GiB. Elsewhere they damage the
          // magic, the time or the payload; the bound on k keeps the edit inside the string.
          for (size_t k = 0; k < 4 && at + k < bytes.size(); ++k) bytes[at + k] = '\xff';
          break;
        default:
          bytes.resize(at);
          break;
      }
      // Keeps at least one byte, since the following edits and the choice of offset divide by the
      // size.
      if (bytes.empty()) bytes = "K";
    }
    WriteFileBytes(path, bytes);
    const int64_t size = static_cast<int64_t>(bytes.size());
    auto s = SpoolStream::ReadOnly(path, "stdout");
    // The index is built from the damaged file, so the reads below also start their walks from
    // entries that came out of it.
    s->BuildIndex();
    const int64_t any = static_cast<int64_t>(rng() % bytes.size());
    // Covers the header, the first frame, the exact end, offsets counted back (the whole length
    // included) and an arbitrary position that mostly falls inside a frame.
    for (int64_t from : std::vector<int64_t>{0, 16, size, -1, -size, -100, any}) {
      for (int64_t max : {int64_t{0}, int64_t{4096}}) {
        auto w = s->ReadWindow(from, max);
        // A refusal is a valid answer to damage. Only a window that is returned has to respect its
        // size cap and the end of the file.
        if (!w) continue;
        EXPECT_LE(static_cast<int64_t>(w->data.size()), max == 0 ? 16384 : max);
        EXPECT_LE(w->next, size);
      }
    }
    auto g = s->Grep("a|b", 2, 2, 0);
    if (!g) {
      // A search may fail on damage only with the bad-offset error; any other kind would mean the
      // damage was taken for something else.
      EXPECT_TRUE(Is(g.error(), ErrBadOffset)) << g.error().message();
    }
  }
}

// Readers running beside the pump see whole frames in order, never a half-written one.
TEST(SpoolReaderTest, ReadsBesideAppends) {
  TempDir dir;
  auto s = MustCreate(dir.Join("stdout"));
  constexpr int kFrames = 1500;
  auto payload = [](int i) { return "frame " + std::to_string(i) + std::string(static_cast<size_t>(i % 700), '.') + "\n"; };
  std::string all;
  // Built in full before the writer starts, so the two threads share only the stream and read-only
  // data.
  for (int i = 0; i < kFrames; ++i) all += payload(i);
  std::thread writer([&] {
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(s->Append(payload(i), i));
  });
  std::string got;
  int64_t from = 0;
  int last_total = 0, rounds = 0;
  // Stops on the number of bytes received and not on eof, because a reader that catches up sees
  // eof many times while the writer is still appending.
  while (got.size() < all.size()) {
    auto w = s->ReadWindow(from, 8192);
    ASSERT_TRUE(w) << w.error().message();
    got += w->data;
    // Checks after every window that what has arrived is a prefix of the whole, so a torn,
    // repeated or misplaced frame fails at once and not at the end.
    ASSERT_EQ(all.compare(0, got.size(), got), 0);
    from = w->next;
    if (++rounds % 8 == 0) {
      // Matches frames whose number ends in 7. Such a frame always has at least one dot, because
      // the dot count is the number modulo 700 and only multiples of 700 give none.
      auto g = s->Grep("^frame [0-9]*7\\.", 0, 0, 1);
      ASSERT_TRUE(g) << g.error().message();
      // Frames are only added, so a later search can never find fewer matches than an earlier one.
      EXPECT_GE(g->total, last_total);
      last_total = g->total;
    }
    (void)s->Stats();
    (void)s->TailString();
    (void)s->End();
  }
  writer.join();
  EXPECT_EQ(got, all);
}

// An index rebuilt by walking the file must equal the one the appends kept. Frame sizes are
// uneven, so the MiB limits fall inside frames and not at their edges.
TEST(SpoolStreamTest, BuildIndexEqualsTheAppendsIndex) {
  TempDir dir;
  const std::string path = dir.Join("stderr");
  auto s = MustCreate(path, "stderr");
  for (int i = 0; s->Stats().bytes < (3 << 20) + 5000; ++i) {
    ASSERT_TRUE(s->Append(std::string(static_cast<size_t>(1 + i * 131 % 4096), 'e'), i));
  }
  ASSERT_EQ(s->Index().size(), 3u);
  auto adopted = SpoolStream::ReadOnly(path, "stderr");
  // Opening does not scan the file: the index stays empty until BuildIndex runs. BuildIndex in
  // turn leaves the byte count and End at 0, so an index does not mean that the counters are
  // loaded.
  EXPECT_TRUE(adopted->Index().empty());
  adopted->BuildIndex();
  EXPECT_EQ(adopted->Index(), s->Index());
  EXPECT_EQ(adopted->Stats().bytes, 0);
  EXPECT_EQ(adopted->End(), 0);

  // A torn last frame ends the walk; an unreadable file leaves the index empty.
  WriteFileBytes(dir.Join("torn"), SpoolBytes({std::string(1 << 20, 't')}) + "KJOB\0\0");
  auto torn = SpoolStream::ReadOnly(dir.Join("torn"), "stdout");
  torn->BuildIndex();
  // The single 1 MiB payload reaches the first limit exactly, so its frame at 16 is entered, and
  // the torn piece after it adds nothing.
  EXPECT_EQ(torn->Index(), std::vector<int64_t>{16});
  auto gone = SpoolStream::ReadOnly(dir.Join("missing"), "stdout");
  gone->BuildIndex();
  EXPECT_TRUE(gone->Index().empty());
}

// A stream that another process appends to (a job's keeper) is followed step by step: after each
// step the follower's counters, index and (loaded) tail are the writer's, an incomplete last frame
// is taken only once it is whole, and a walk that runs past a mapped piece of the file goes on.
TEST(SpoolStreamTest, AFollowerKeepsTheWritersCounters) {
  struct Step {
    const char* name;
    int64_t payload;    // appended by the writer in this step, in frames of at most 4096 bytes
    size_t chunk;       // bytes per AppendFrames call
  };
  const std::vector<Step> steps = {
      {"nothing yet", 0, 1},
      {"a few small frames", 300, 7},
      {"past three index entries", (3 << 20) + 5000, 65536},
      {"nothing more", 0, 1},
      {"past the first mapped piece of 64 MiB", 66 << 20, 1 << 20},
      {"one byte", 1, 1},
  };
  TempDir dir;
  const std::string path = dir.Join("stdout");
  auto writer = MustCreate(path, "stdout");
  auto follower = SpoolStream::ReadOnly(path, "stdout");
  int64_t at = 1000;
  // Writer and follower are the same two objects through all the steps, so each Follow has to
  // continue from where the last one stopped. The empty steps check that following with nothing
  // new is harmless.
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    std::string piece(st.chunk, 'p');
    for (int64_t done = 0; done < st.payload; done += static_cast<int64_t>(st.chunk)) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(st.chunk), st.payload - done));
      // Changes every 97th byte according to its position in the step, so tails differ from one
      // chunk to the next. Filling all of the 66 MiB would gain little.
      for (size_t i = 0; i < n; i += 97) piece[i] = static_cast<char>('a' + (done + i) % 26);
      ASSERT_TRUE(writer->AppendFrames(std::string_view(piece.data(), n), ++at, kPumpFrameMax));
    }
    // Follow returns whether it took in any new whole frame, so it is false on the steps that
    // append nothing.
    EXPECT_EQ(follower->Follow(), st.payload > 0);
    EXPECT_EQ(follower->Stats().bytes, writer->Stats().bytes);
    EXPECT_EQ(follower->Stats().last_at, writer->Stats().last_at);
    EXPECT_EQ(follower->Index(), writer->Index());
    // Follow brings the counters and the index up to date; the tail is loaded by a separate call
    // and has to be requested again after new data.
    follower->LoadTail();
    EXPECT_EQ(follower->TailString(), writer->TailString());
  }

  // A frame still being written is taken once it is whole.
  const std::string frame = FrameBytes("tail end", 99);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  // 10 of the frame's 24 bytes: the magic and part of the time, so not even the length can be read
  // yet. They go in through a separate descriptor, behind the writer's back.
  ASSERT_EQ(::write(fd, frame.data(), 10), 10);
  const int64_t before = follower->Stats().bytes;
  EXPECT_FALSE(follower->Follow());
  EXPECT_EQ(follower->Stats().bytes, before);
  ASSERT_EQ(::write(fd, frame.data() + 10, frame.size() - 10), static_cast<ssize_t>(frame.size() - 10));
  ::close(fd);
  EXPECT_TRUE(follower->Follow());
  EXPECT_EQ(follower->Stats().bytes, before + 8);
  // The new time is lower than the earlier ones, which started above 1000. last_at is therefore
  // the last frame's time and not the highest one seen.
  EXPECT_EQ(follower->Stats().last_at, 99);
  follower->LoadTail();
  EXPECT_TRUE(follower->TailString().ends_with("tail end"));
  EXPECT_EQ(follower->TailString().size(), kTailBytes);

  // A stream this process writes is not followed.
  EXPECT_FALSE(writer->Follow());
}

// The tail of a followed stream of one-byte frames still holds its last 2048 bytes.
TEST(SpoolStreamTest, TheLoadedTailOfTinyFrames) {
  TempDir dir;
  const std::string path = dir.Join("pty");
  auto writer = MustCreate(path, "pty");
  // A one-byte payload takes 17 bytes on disk, so the last 2048 payload bytes are spread over
  // 34816 bytes of file. Reading a fixed 2048 bytes from the end would find about 120 of them.
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(writer->Append(std::string(1, static_cast<char>('a' + i % 26)), i));
  auto follower = SpoolStream::ReadOnly(path, "pty");
  follower->LoadTail();
  EXPECT_EQ(follower->TailString(), writer->TailString());
}

// ---- the bound ----

// Bytes of the file on disk (its blocks), not its length.
int64_t DiskBytes(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_blocks) * 512;
}

// Every window from 0, following next, and the dropped counts they report.
struct WholeRead {
  std::string data;
  int64_t dropped = 0;
  // Tells one report of the whole drop apart from the same total spread over several windows,
  // which the sum alone would hide.
  int windows_with_drop = 0;
};
// Starts at 0 and follows next until eof, adding up the data and the dropped counts. An error is
// recorded and ends the loop, so the caller gets what was read up to that point, and the iteration
// limit guards against a next that does not advance.
WholeRead ReadAllWindows(const SpoolStream& s) {
  WholeRead r;
  int64_t from = 0;
  for (int i = 0; i < 100000; ++i) {
    auto w = s.ReadWindow(from, kMaxWindow);
    EXPECT_TRUE(w) << (w ? "" : w.error().message());
    if (!w) break;
    r.data += w->data;
    if (w->dropped > 0) {
      r.dropped += w->dropped;
      ++r.windows_with_drop;
    }
    from = w->next;
    if (w->eof) break;
  }
  return r;
}

// A stream held to a bound keeps its beginning and its end on that much disk; every reader steps
// over the dropped middle, counts and numbers what follows it as if it had been read, and says
// how much was dropped.
TEST(SpoolBoundTest, KeepsTheBeginningAndTheEndAndSaysWhatWasDropped) {
  constexpr int64_t kBound = 256 << 10;
  constexpr int kLines = 200000;
  TempDir dir;
  const std::string path = dir.Join("stdout");
  auto s = MustCreate(path);
  s->SetBound(kBound);
  std::string all;
  std::string batch;
  int64_t peak_disk = 0;
  std::optional<int64_t> dropped_offset;  // a boundary in the middle, read before it was dropped
  for (int i = 1; i <= kLines; ++i) {
    batch += "line " + std::to_string(i) + "\n";
    // Appends about 9000 bytes at a time, so one call has to be split into frames. The last line
    // forces out whatever remains in the batch.
    if (batch.size() >= 9000 || i == kLines) {
      ASSERT_TRUE(s->AppendFrames(batch, i, kPumpFrameMax));
      all += batch;
      batch.clear();
      // Measured after each append, because the limit has to hold all the way through and not just
      // once the stream is finished.
      peak_disk = std::max(peak_disk, DiskBytes(path));
      // Remembered once twice the bound has been written. In all about 2.3 MB go into a 256 KiB
      // bound, so by the end this position lies well inside the dropped middle.
      if (!dropped_offset && s->Stats().bytes > 2 * kBound) dropped_offset = s->End();
    }
  }
  // The allowance of 8 KiB is needed because disk usage moves in whole blocks and the ends of a
  // dropped range need not line up with them.
  EXPECT_LE(peak_disk, kBound + (8 << 10)) << "the file outgrew its bound on disk";
  const Gap gap = s->DroppedRange();
  ASSERT_GT(gap.at, 0);
  EXPECT_GT(gap.dropped(), 0);
  EXPECT_EQ(s->Stats().bytes, static_cast<int64_t>(all.size()));

  // Read from the start: the beginning, then the end, the dropped middle reported once.
  WholeRead r = ReadAllWindows(*s);
  EXPECT_EQ(r.windows_with_drop, 1);
  EXPECT_EQ(r.dropped, gap.dropped());
  // What was read plus what was dropped must equal all that was appended, so no byte is lost
  // without being counted or counted twice.
  EXPECT_EQ(static_cast<int64_t>(r.data.size()) + gap.dropped(), static_cast<int64_t>(all.size()));
  EXPECT_EQ(r.data.substr(0, gap.head_payload), all.substr(0, gap.head_payload));
  // From head_payload on, the data read must be the end of the stream: after the beginning comes
  // the kept end, with nothing in between.
  EXPECT_TRUE(all.ends_with(r.data.substr(gap.head_payload)));
  EXPECT_TRUE(r.data.starts_with("line 1\nline 2\n"));
  EXPECT_TRUE(r.data.ends_with("line 200000\n"));

  // The end counted back, and an offset that was a boundary before its frame was dropped.
  auto last = s->ReadWindow(-5000, 0);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_TRUE(last->data.ends_with("line 200000\n"));
  ASSERT_TRUE(dropped_offset);
  ASSERT_TRUE(gap.Holds(*dropped_offset));
  auto inside = s->ReadWindow(*dropped_offset, 0);
  ASSERT_TRUE(inside) << inside.error().message();
  // An offset inside the dropped range is not an error. The read moves on to the kept end, reports
  // the full dropped count and returns payload from resume_payload on.
  EXPECT_EQ(inside->dropped, gap.dropped());
  EXPECT_TRUE(all.substr(gap.resume_payload).starts_with(inside->data));

  // Line numbers and payload offsets after the gap are those of the whole stream.
  for (const int n : {1, kLines}) {
    SCOPED_TRACE(n);
    const std::string line = "line " + std::to_string(n);
    auto g = s->Grep("^" + line + "$", 1, 1, 0);
    ASSERT_TRUE(g) << g.error().message();
    ASSERT_EQ(g->matches.size(), 1u);
    EXPECT_EQ(g->matches[0].line_no, n);
    // The expected offset is a position in the whole payload. For the last line the search starts
    // 20 bytes before the end, enough for its 12 bytes.
    EXPECT_EQ(g->matches[0].offset, static_cast<int64_t>(all.find(line + "\n", n == 1 ? 0 : all.size() - 20)));
  }

  // A reader in another process follows and indexes the same file to the same counts.
  auto follower = SpoolStream::ReadOnly(path, "stdout");
  EXPECT_TRUE(follower->Follow());
  EXPECT_EQ(follower->Stats().bytes, s->Stats().bytes);
  EXPECT_EQ(follower->DroppedRange(), gap);
  // The follower has no write position, so CompleteEnd, the end of the last whole frame it has
  // seen, is what corresponds to the writer's End.
  EXPECT_EQ(follower->CompleteEnd(), s->End());
  auto indexed = SpoolStream::ReadOnly(path, "stdout");
  indexed->BuildIndex();
  EXPECT_EQ(indexed->Index(), follower->Index());
  // Walks start at index entries, so an entry inside the dropped range would send a reader into a
  // hole where no frame header is left.
  for (int64_t off : follower->Index()) EXPECT_FALSE(gap.Holds(off)) << off;
}

// A stream held to a bound writes its gap record at a quarter of the bound, before anything is
// dropped. Until something is, the record is no jump: a search numbers, joins and places the lines
// as it would in a plain file, a line that runs across the record included.
TEST(SpoolBoundTest, TheRecordWithNothingDroppedSearchesAsAPlainFile) {
  constexpr int64_t kBound = 256 << 10;
  TempDir dir;
  auto bounded = MustCreate(dir.Join("bounded"));
  bounded->SetBound(kBound);
  auto plain = MustCreate(dir.Join("plain"));
  std::string all;
  for (int i = 1; all.size() < 60000; ++i) all += "line " + std::to_string(i) + "\n";
  // A quarter of the bound is 65536 bytes. This line runs from about 60000 to 80000, so the record
  // falls in its middle.
  all += std::string(20000, 'p') + "\n";  // across the quarter of the bound, where the record goes
  for (int i = 1; i <= 500; ++i) all += "after " + std::to_string(i) + "\n";
  // Both streams get the same 1000-byte pieces, so the record is the one difference between the
  // two files. The total is about 85000 bytes, far under the bound, so nothing is dropped.
  for (size_t at = 0; at < all.size(); at += 1000) {
    const std::string_view piece = std::string_view(all).substr(at, 1000);
    ASSERT_TRUE(bounded->AppendFrames(piece, 1, kPumpFrameMax));
    ASSERT_TRUE(plain->AppendFrames(piece, 1, kPumpFrameMax));
  }
  const Gap gap = bounded->DroppedRange();
  ASSERT_GT(gap.at, 0) << "no record was written";
  ASSERT_EQ(gap.dropped(), 0);
  // Shows that data follows the record; with the record at the very end the comparisons below
  // would prove nothing.
  ASSERT_LT(gap.at, static_cast<int64_t>(all.size()));

  using Seen = std::tuple<int64_t, int64_t, std::string>;
  // Reduces each match to its line number, payload offset and text, as tuples, so that two results
  // can be compared with a plain equality.
  auto seen = [](const GrepResult& g) {
    std::vector<Seen> out;
    for (const auto& m : g.matches) out.emplace_back(m.line_no, m.offset, m.line);
    return out;
  };
  // Lines before, across and after the record, then two patterns without anchors; the last one
  // matches every line and so compares the total line count.
  for (const std::string pattern : {"^p+$", "^after 1$", "^after 500$", "^line 1$", "p", "."}) {
    SCOPED_TRACE(pattern);
    auto b = bounded->Grep(pattern, 1, 1, 100);
    auto p = plain->Grep(pattern, 1, 1, 100);
    ASSERT_TRUE(b) << b.error().message();
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(b->total, p->total);
    EXPECT_EQ(seen(*b), seen(*p));
  }
  auto long_line = bounded->Grep("^p+$", 0, 0, 0);
  ASSERT_TRUE(long_line);
  ASSERT_EQ(long_line->total, 1) << "the line was split at the record";
  // The offset is a payload position, so the record's own bytes in the file must not be added to
  // it.
  EXPECT_EQ(long_line->matches[0].offset, static_cast<int64_t>(all.find('p')));
}

// A reader checks an offset (the end it took before an input's settle) against the dropped range
// it read first; the writer drops past that offset while the walk runs. The offset was a
// boundary: the check passes and hands back the newer range, so the read resumes at the kept end.
// So too for a reader that took the file's length before the writer went on, whose kept end now
// resumes past that length (a job's input during a flood).
TEST(SpoolBoundTest, AnOffsetDroppedWhileItIsCheckedIsStillABoundary) {
  constexpr int64_t kBound = 64 << 10;
  TempDir dir;
  const std::string path = dir.Join("stdout");
  auto s = MustCreate(path);
  s->SetBound(kBound);
  const std::string batch(3000, 'x');
  int i = 0;
  while (s->DroppedRange().dropped() == 0) ASSERT_TRUE(s->AppendFrames(batch, ++i, kPumpFrameMax));
  // The range a slow reader would still be holding: it already has a drop in it, but ends before
  // the offset taken next.
  const Gap stale = s->DroppedRange();
  // Where the next frame will start, so a true boundary at this moment. The loop that follows
  // appends until that place has been dropped.
  const int64_t offset = s->End();
  while (!s->DroppedRange().Holds(offset)) ASSERT_TRUE(s->AppendFrames(batch, ++i, kPumpFrameMax));
  const Gap now = s->DroppedRange();
  ASSERT_GT(now.resume, offset);

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  // Makes sure the second, shorter size below really ends before the kept end resumes; otherwise
  // it would repeat the first case.
  ASSERT_GT(now.resume, offset + kFrameHeaderSize);
  // The actual length, then the length seen by a reader that measured the file when only one frame
  // header's worth lay past the offset.
  for (const int64_t size : {static_cast<int64_t>(st.st_size), offset + kFrameHeaderSize}) {
    SCOPED_TRACE(size);
    // A fresh copy for each round, because FrameBoundary overwrites it with the newer range and
    // the second round has to start from the old one.
    Gap gap = stale;
    auto ok = FrameBoundary(fd, size, offset, stale.resume, path, gap);
    EXPECT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(gap, now);
  }
  ::close(fd);
  // And the same offset read through a stream: the drop is said, the kept end follows.
  auto w = SpoolStream::ReadOnly(path, "stdout")->ReadWindow(offset, 0);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->dropped, now.dropped());
  EXPECT_FALSE(w->data.empty());
}

// A write the file cannot take (a full disk; a file-size limit stands in for one) leaves the
// file whole to its last frame, is reported with its offset, and the stream takes no more.
TEST(SpoolBoundTest, AFailedWriteLeavesWholeFramesAndStopsTheStream) {
  TempDir dir;
  const std::string path = dir.Join("stdout");
  // In a child process: the limit and its signal stay there.
  auto limited = [&]() -> int {
    struct rlimit lim;
    // 20000 bytes with their framing fit under 32 KiB, and 40000 do not, so the first append
    // succeeds and the second hits the limit. With the signal ignored, the write returns an error
    // and does not kill the process.
    lim.rlim_cur = lim.rlim_max = 32 << 10;
    ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    auto s = SpoolStream::Create(path, "stdout");
    if (!s) return 11;
    if (!(*s)->AppendFrames(std::string(20000, 'a'), 1, kPumpFrameMax)) return 12;
    const int64_t whole = (*s)->End();
    if ((*s)->AppendFrames(std::string(20000, 'b'), 2, kPumpFrameMax)) return 13;
    auto lost = (*s)->LostWrite();
    if (!lost || lost->offset != whole) return 14;
    // End is back at the position before the failed call, although some of its frames would have
    // fitted under the limit: the failed append leaves none of them behind.
    if ((*s)->End() != whole) return 15;
    // One byte would fit under the limit, so this refusal comes from the stream having stopped and
    // not from another failed write.
    if ((*s)->AppendFrames("c", 3, kPumpFrameMax)) return 16;
    if ((*s)->End() != whole) return 17;
    return 0;
  };
  // The child leaves the spool on disk and ends through _Exit, without running exit handlers. The
  // parent, which has no such limit, then reads the file at the same path.
  EXPECT_EXIT(std::_Exit(limited()), ::testing::ExitedWithCode(0), "");
  // Whatever was written reads to its end, every frame whole.
  auto s = SpoolStream::ReadOnly(path, "stdout");
  auto w = s->ReadWindow(0, kMaxWindow);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->data, std::string(20000, 'a'));
  EXPECT_TRUE(w->eof);
  // next equals the file's real length, so the failed write left no partial frame after the last
  // whole one.
  EXPECT_EQ(w->next, static_cast<int64_t>(ReadFileBytes(path).size()));
}

// Opening a FIFO for reading normally waits until a writer appears, so a reader that did this
// would hang the test. Window, search, index and metadata must each return at once, the first two
// and the last with an error.
TEST(SpoolReaderTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
  TempDir dir;
  const std::string fifo = dir.Join("stdout");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto s = SpoolStream::ReadOnly(fifo, "stdout");
  auto w = s->ReadWindow(0, 0);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "jobs: read spool " + fifo + ": open " + fifo + ": not a regular file");
  auto g = s->Grep("x", 0, 0, 0);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "jobs: read spool " + fifo + ": open " + fifo + ": not a regular file");
  // BuildIndex returns no error to check; what matters is that it comes back.
  s->BuildIndex();

  auto missing = SpoolStream::ReadOnly(dir.Join("none"), "stdout")->ReadWindow(0, 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  // rfind with position 0 tests for a prefix, leaving the system's own error text at the end out
  // of the comparison.
  EXPECT_EQ(missing.error().message().rfind("jobs: read spool " + dir.Join("none") + ": open ", 0), 0u);

  ASSERT_EQ(::mkfifo(dir.Join("meta.json").c_str(), 0600), 0);
  auto m = ReadMeta(dir.path());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "open " + dir.Join("meta.json") + ": not a regular file");
}

// Repeats successful and failing calls, since an early return on an error is where a descriptor is
// most easily leaked. Offset 3 lies inside the file header, and there is no meta.json in the
// directory, so those two calls have to fail.
TEST(SpoolReaderTest, EveryReadClosesItsHandle) {
  TempDir dir;
  auto s = MustCreate(dir.Join("stdout"));
  ASSERT_TRUE(s->Append("one\ntwo\n", 1));
  const int before = OpenFdCount();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(s->ReadWindow(0, 0));
    ASSERT_FALSE(s->ReadWindow(3, 0));
    ASSERT_TRUE(s->Grep("o", 1, 1, 0));
    s->BuildIndex();
    ASSERT_FALSE(ReadMeta(dir.path()));
  }
  EXPECT_EQ(OpenFdCount(), before);
}

TEST(SpoolJSONTest, WindowAndResultForms) {
  // 0xff is not valid UTF-8 and becomes the replacement character U+FFFD; the angle brackets are
  // escaped. Window's eof appears under the key at_current_end.
  Window w{std::string("ok <\xff>\n", 7), 42, true, false};
  EXPECT_EQ(json::Encode(w.ToJSON()),
            "{\"data\":\"ok \\u003c\xef\xbf\xbd\\u003e\\n\",\"next\":42,\"at_current_end\":true,\"truncated\":false}");
  // The dropped key is written only when the count is not zero, so output for streams without a
  // drop keeps its shorter form.
  w.dropped = 9000;
  EXPECT_EQ(json::Encode(w.ToJSON()),
            "{\"data\":\"ok \\u003c\xef\xbf\xbd\\u003e\\n\",\"next\":42,\"at_current_end\":true,\"truncated\":false,"
            "\"dropped\":9000}");
}

// A running job: exit code, signal, end time, last output time and byte count are left unset, so
// the first test below can show that their keys are omitted.
Meta SampleMeta(const std::string& dir) {
  Meta m;
  m.id = 7;
  m.spec.id = 7;
  m.spec.argv = {"sh", "-c", "make test"};
  m.spec.cwd = "/src/proj";
  m.spec.mode = "pipe";
  m.spec.want_stdout = true;
  m.spec.want_stderr = true;
  m.spec.heartbeat_ms = 30000;
  m.spec.host = "box";
  m.pid = 4242;
  m.pgid = 4242;
  m.pid_start = 987654;
  m.state = "running";
  m.started_at = 1700000000123;
  m.spool = dir;
  m.owner_pid = 100;
  m.owner_start = 55;
  return m;
}

TEST(MetaTest, WrittenByteForByteWithMode0600AndNoTemporary) {
  TempDir dir;
  Meta m = SampleMeta(dir.path());
  ASSERT_TRUE(WriteMeta(m));
  // Compared as text, so key order, indentation and the final newline are part of the contract.
  // The keys inside spec are capitalised, unlike the outer ones, and an unset environment is
  // written as null.
  const std::string want = "{\n"
                           "  \"id\": 7,\n"
                           "  \"spec\": {\n"
                           "    \"ID\": 7,\n"
                           "    \"Argv\": [\n"
                           "      \"sh\",\n"
                           "      \"-c\",\n"
                           "      \"make test\"\n"
                           "    ],\n"
                           "    \"Cwd\": \"/src/proj\",\n"
                           "    \"Env\": null,\n"
                           "    \"Mode\": \"pipe\",\n"
                           "    \"Stdin\": false,\n"
                           "    \"Stdout\": true,\n"
                           "    \"Stderr\": true,\n"
                           "    \"Notify\": false,\n"
                           "    \"GraceMS\": 0,\n"
                           "    \"HeartbeatMS\": 30000,\n"
                           "    \"Host\": \"box\"\n"
                           "  },\n"
                           "  \"pid\": 4242,\n"
                           "  \"pgid\": 4242,\n"
                           "  \"pid_start\": 987654,\n"
                           "  \"state\": \"running\",\n"
                           "  \"started_at\": 1700000000123,\n"
                           "  \"spool\": \"" + dir.path() + "\",\n"
                           "  \"owner_pid\": 100,\n"
                           "  \"owner_start\": 55\n"
                           "}\n";
  EXPECT_EQ(ReadFileBytes(dir.Join("meta.json")), want);
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("meta.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A leftover temporary would mean that the rename into place did not happen.
  EXPECT_NE(::access(dir.Join("meta.json.tmp").c_str(), F_OK), 0);

  auto back = ReadMeta(dir.path());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);

  // An ended job: every optional key present, in the table's order.
  m.state = "killed";
  m.exit_code = -1;
  m.term_signal = "SIGKILL";
  m.ended_at = 1700000009000;
  m.last_output_at = 1700000008000;
  m.bytes = 12345;
  m.spec.env = {"A=1", "B=<&>"};
  ASSERT_TRUE(WriteMeta(m));
  auto parsed = json::Parse(ReadFileBytes(dir.Join("meta.json")));
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  // Relies on the parser keeping keys in file order; with a container that sorts its keys this
  // list would come out alphabetical.
  for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "spec", "pid", "pgid", "pid_start", "state", "exit_code",
                                            "term_signal", "started_at", "ended_at", "last_output_at", "bytes",
                                            "spool", "owner_pid", "owner_start"}));
  EXPECT_NE(ReadFileBytes(dir.Join("meta.json")).find("\"B=\\u003c\\u0026\\u003e\""), std::string::npos);
  back = ReadMeta(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

// Every writer uses the same temporary name, so two rewrites running at once could mix their bytes
// or rename each other's file away. No write may fail, and the final file must parse.
TEST(MetaTest, ConcurrentRewritesOfOneJobNeverInterleave) {
  TempDir dir;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      Meta m = SampleMeta(dir.path());
      // Each thread's record has a different length, from 1000 to 6000 extra bytes, so a short
      // record written over a longer one would leave a broken end behind.
      m.spec.argv.push_back(std::string(static_cast<size_t>(1000 * (t + 1)), static_cast<char>('a' + t)));
      for (int i = 0; i < 10; ++i) {
        m.bytes = i + 1;
        if (!WriteMeta(m)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto back = ReadMeta(dir.path());
  ASSERT_TRUE(back) << back.error().message();
  // Whichever thread writes last, it is that thread's tenth write, so the count is 10 in every
  // possible order.
  EXPECT_EQ(back->bytes, 10);
  EXPECT_NE(::access(dir.Join("meta.json.tmp").c_str(), F_OK), 0);
}

TEST(MetaTest, WriteFailures) {
  TempDir dir;
  // The spool directory does not exist, so the temporary file, the first thing to be created,
  // cannot be opened.
  Meta m = SampleMeta(dir.Join("gone"));
  auto r = WriteMeta(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "jobs: write meta of job 7: open " + dir.Join("gone/meta.json.tmp") +
                                     ": No such file or directory");
  m.spool.clear();
  r = WriteMeta(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "jobs: write meta of job 7: the job has no spool directory");
  // meta.json taken by a directory: the rename fails and the temporary goes.
  ASSERT_EQ(::mkdir(dir.Join("meta.json").c_str(), 0700), 0);
  // A regular file cannot be renamed over a directory, so the write gets as far as the last step
  // and fails there.
  ASSERT_EQ(::mkdir(dir.Join("meta.json/x").c_str(), 0700), 0);
  m.spool = dir.path();
  r = WriteMeta(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("jobs: install meta of job 7: rename " + dir.Join("meta.json.tmp") + ": ", 0),
            0u);
  EXPECT_NE(::access(dir.Join("meta.json.tmp").c_str(), F_OK), 0);
}

TEST(MetaTest, ReadCases) {
  struct Case {
    const char* name;
    // Left empty for a missing file; an empty string would instead create an empty meta.json.
    std::optional<std::string> text;  // nullopt: no meta.json
    std::string err;                  // "<p>" stands for the path; empty: reads
    std::optional<Meta> want;
  };
  Meta loose;
  loose.id = 3;
  loose.state = "exited";
  // The largest unsigned 64-bit value has to survive reading, while -1 for the same key is refused
  // and not wrapped round to this number.
  loose.pid_start = 18446744073709551615u;
  loose.spec.argv = {"true"};
  // Errors name the path and then the key, nested for fields of spec. Entries that end in ": "
  // leave the parser's own wording open. The last case must read: unknown keys are ignored,
  // missing ones keep their defaults, and null counts as absent.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "open <p>: No such file or directory"},
      {"broken JSON", "{\"id\": 1,", "jobs: parse <p>: "},
      {"not an object", "[1]", "jobs: parse <p>: want an object, not array"},
      {"wrong type", "{\"pid\": \"12\"}", "jobs: parse <p>: key pid: want an integer, not string"},
      {"out of range", "{\"pid\": 99999999999}", "jobs: parse <p>: key pid: 99999999999 is out of range"},
      {"negative start", "{\"pid_start\": -1}", "jobs: parse <p>: key pid_start: -1 is out of range"},
      {"float", "{\"id\": 1.5}", "jobs: parse <p>: key id: want an integer, not number"},
      {"spec field", "{\"spec\": {\"Argv\": [1]}}", "jobs: parse <p>: key spec: key Argv: want a list of strings, not array"},
      {"too deep", std::string(100, '[') + std::string(100, ']'), "jobs: parse <p>: "},
      {"any order, unknown keys, missing zero, nulls",
       "{\"state\":\"exited\",\"extra\":{\"x\":[1,2]},\"spec\":{\"Argv\":[\"true\"],\"Env\":null,\"New\":1},"
       "\"pid_start\":18446744073709551615,\"id\":3,\"exit_code\":null}",
       "", loose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("meta.json");
    if (c.text) WriteFileBytes(path, *c.text);
    auto m = ReadMeta(dir.path());
    if (!c.err.empty()) {
      ASSERT_FALSE(m);
      std::string want = c.err;
      want.replace(want.find("<p>"), 3, path);
      // Only the start of the message is compared, for the entries that do not spell out the
      // parser's text.
      EXPECT_EQ(m.error().message().rfind(want, 0), 0u) << m.error().message();
      continue;
    }
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(*m, *c.want);
  }
  TempDir dir;
  auto missing = ReadMeta(dir.path());
  ASSERT_FALSE(missing);
  // The table compares text; this checks that the error can also still be recognised by its kind,
  // so callers need not search the message.
  EXPECT_TRUE(IsNotExist(missing.error()));
}

// The space the files take on disk: what they hold, not their length (a spool past its bound has
// holes where it dropped output), and nothing of subdirectories or FIFOs.
TEST(DirSizeTest, SumsTheBlocksOfFilesButNotDirectories) {
  TempDir dir;
  auto blocks = [&](const std::string& name) {
    struct stat st;
    EXPECT_EQ(::stat(dir.Join(name).c_str(), &st), 0) << name;
    return static_cast<int64_t>(st.st_blocks) * 512;
  };
  WriteFileBytes(dir.Join("a"), std::string(100, 'a'));
  WriteFileBytes(dir.Join("b"), std::string(23, 'b'));
  ASSERT_EQ(::mkdir(dir.Join("sub").c_str(), 0700), 0);
  // A file below a subdirectory must not be counted: the sum covers the given directory's own
  // files and does not descend.
  WriteFileBytes(dir.Join("sub/c"), std::string(1000, 'c'));
  ASSERT_EQ(::mkfifo(dir.Join("notify").c_str(), 0600), 0);
  auto n = DirSize(dir.path());
  ASSERT_TRUE(n);
  // 100 + 23 bytes of content. Block counts are normally rounded up, so this is a lower bound and
  // the next line compares the exact sum.
  EXPECT_GE(*n, 123);
  EXPECT_EQ(*n, blocks("a") + blocks("b"));

  // 64 MiB long, one byte held at its end.
  constexpr int64_t kLength = 64 << 20;
  {
    UniqueFd fd(::open(dir.Join("holes").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    // Writing one byte at the last position makes the file 64 MiB long while the rest stays a
    // hole, as in a spool that has dropped its middle.
    ASSERT_EQ(::pwrite(fd.get(), "x", 1, kLength - 1), 1);
  }
  auto with_holes = DirSize(dir.path());
  ASSERT_TRUE(with_holes);
  EXPECT_EQ(*with_holes - *n, blocks("holes"));
  // Needs a file system that supports holes; on one that fills them with zeros the file would take
  // its full length on disk.
  EXPECT_LT(*with_holes - *n, 1 << 20) << "counted the length of a file with holes";

  auto missing = DirSize(dir.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

}  // namespace
}  // namespace kiv::jobs
