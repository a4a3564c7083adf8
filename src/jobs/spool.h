// A background job's directory on disk: framed spool files, the window reader, the line search
// and meta.json.
//
// A job keeps its output in <spool root>/<id>/ so that a later tool-host process can read it,
// search it and adopt the job. Each output stream (stdout, stderr or pty; the names are also the
// file names) is one spool file: a 16-byte header ("KIVJOB01" and eight zero bytes) followed by
// frames laid end to end, each "KJOB", the read time (int64 Unix ms), the payload length n
// (uint32) and n payload bytes, all little-endian. Offsets that readers take and return are file
// offsets of frame boundaries: 16, or the end of a complete frame. An incomplete last frame is a
// write still under way and reads as not yet written.
//
// A stream whose writer holds it to a bound (SetBound) keeps its beginning and its end: once the
// file reaches a quarter of the bound, the writer appends a gap record (a frame with the magic
// "KGAP" whose payload holds, twice, the file offset where the kept end resumes and the payload
// and line counts of what was dropped) and names its offset in bytes 8 to 15 of the file header;
// from then on the oldest frames after the record are dropped as the end grows, their disk space
// freed (the file keeps its length, so every offset keeps its meaning). Readers step over the
// dropped range and say so.
//
// Threads: one writer per stream (its pump) appends; any number of readers read at the same
// time, each through a read-only handle of its own, while appends go on and after the job ends.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "jobs/osfile.h"

struct iovec;

namespace kiv::jobs {

// Every refused read offset, and every frame without its magic met by a reader, wraps this.
inline const ErrorKind ErrBadOffset{"offset is not a frame boundary"};

inline constexpr std::string_view kFileMagic = "KIVJOB01";
inline constexpr std::string_view kFrameMagic = "KJOB";
inline constexpr std::string_view kGapMagic = "KGAP";
inline constexpr int64_t kFileHeaderSize = 16;
inline constexpr int64_t kFrameHeaderSize = 16;
// The gap record: a frame header and its payload of two copies of four 64-bit numbers.
inline constexpr int64_t kGapRecordSize = kFrameHeaderSize + 64;
// A frame written by a job's pump (the runner's, or its keeper's) carries at most this much of
// the job's output.
inline constexpr size_t kPumpFrameMax = 4096;
// One index entry per MiB of payload.
inline constexpr int64_t kIndexStep = 1 << 20;
// Payload bytes of a stream kept in memory for the exit event and the answer to input.
inline constexpr size_t kTailBytes = 2048;
// Window sizes: the default for a maximum below 1, then held between the two bounds.
inline constexpr int64_t kDefaultWindow = 16384;
inline constexpr int64_t kMinWindow = 4096;
inline constexpr int64_t kMaxWindow = 262144;

// The 16-byte file header.
std::string FileHeaderBytes();
// One whole frame: magic, time, length, payload.
std::string FrameBytes(std::string_view payload, int64_t at_ms);

// The dropped middle of a stream held to a bound: the frames from the gap record at `at` up to
// `resume` are gone.
struct Gap {
  int64_t at = 0;              // file offset of the gap record; 0: nothing was dropped
  int64_t resume = 0;          // file offset of the first frame kept after it
  int64_t head_payload = 0;    // payload bytes before the gap
  int64_t resume_payload = 0;  // payload bytes before resume, the dropped ones included
  int64_t dropped_lines = 0;   // line feeds in the dropped payload

  int64_t dropped() const { return resume_payload - head_payload; }
  // Whether a read at off lands in the dropped range (the record itself included).
  bool Holds(int64_t off) const { return at > 0 && off >= at && off < resume; }
  bool operator==(const Gap&) const = default;
};

// The gap of the spool file open as fd (size bytes long), as its header and gap record name it;
// none when nothing was dropped, or when the record does not read as one.
Gap ReadGap(int fd, int64_t size);

// The 80 bytes of a gap record stamped at_ms.
std::string GapRecordBytes(const Gap& gap, int64_t at_ms);

// A write that failed: nothing of the stream from the file offset on was spooled.
struct Lost {
  int64_t offset = 0;
  std::string error;
};

// Whole frames read from one offset.
struct Window {
  std::string data;        // the frames' payloads joined
  int64_t next = 0;        // the file offset after the last frame read: the next read's start
  bool eof = false;        // next is at or past the file's length when the read began
  bool truncated = false;  // the read stopped because the window was full
  // Payload bytes dropped from the middle of the stream just before data: the read began in the
  // dropped range (or at its start) and went on where the kept end resumes. A window never runs
  // across the dropped range: one that reaches it ends there.
  int64_t dropped = 0;

  // {"data","next","at_current_end","truncated"} and "dropped" when not 0; invalid UTF-8 in data
  // becomes U+FFFD.
  json::Value ToJSON() const;
};

// One line of a stream in a search answer.
struct GrepLine {
  int64_t line_no = 0;  // from 1
  int64_t offset = 0;   // payload offset of the line's first byte (payload bytes only, from 0)
  std::string line;     // as TrimGrepLine shows it

  json::Value ToJSON() const;
};

// A matching line with its context.
struct GrepMatch : GrepLine {
  int64_t boundary = 0;  // file offset of the frame holding the line's first byte
  std::vector<GrepLine> before;
  std::vector<GrepLine> after;

  // The line's three keys, then "boundary", "before" and "after" (each left out when empty).
  json::Value ToJSON() const;
};

struct GrepResult {
  std::vector<GrepMatch> matches;  // the first matches in stream order, at most the cap
  int total = 0;                   // every matching line of the stream
  bool truncated = false;          // total > matches.size()

  // "matches" is null when there is none.
  json::Value ToJSON() const;
};

// Context lines are held to 0..4, matches to 1..100 (0 or less: 40).
inline constexpr int kMaxGrepContext = 4;
inline constexpr int kDefaultGrepMatches = 40;
inline constexpr int kMaxGrepMatches = 100;
// A line is held whole up to this many bytes; a longer one is still one line, matched part by
// part as it is read.
inline constexpr size_t kMaxGrepLineBytes = 65536;

// The displayed form of a line: trailing carriage returns dropped; over 240 bytes, its first 120
// bytes, " … " and its last 120 bytes.
std::string TrimGrepLine(std::string_view raw);

// One spool file as the runner holds it. Create/Append are the writer's; the readers
// (ReadWindow, Grep, End, TailString, Stats) may run on any thread at any time.
class SpoolStream {
 public:
  // Creates the spool file (exclusively, append-only, mode 0600) and writes its header.
  static Result<std::unique_ptr<SpoolStream>> Create(std::string path, std::string name);
  // A stream of a file already on disk that this process only reads (an adopted job's, or one
  // found on disk): no writer, empty index until BuildIndex.
  static std::unique_ptr<SpoolStream> ReadOnly(std::string path, std::string name);
  // Opens a spool file that another process created (header written) for appending: the writer
  // of a job's keeper, which pumps the job's streams for the job's whole life.
  static Result<std::unique_ptr<SpoolStream>> OpenAppend(std::string path, std::string name);

  SpoolStream(const SpoolStream&) = delete;
  SpoolStream& operator=(const SpoolStream&) = delete;

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

  // What the pump reads (the read end of the stream's pipe or the pty master); set by the start
  // code before the stream is shared, owned by the stream.
  int src() const { return src_.get(); }
  void set_src(UniqueFd fd) { src_ = std::move(fd); }
  void CloseSrc() { src_.Reset(); }
  // Closes the append handle once the stream's pump has ended.
  void CloseWriter();

  // Holds the file to about bound bytes on disk (0: no bound; anything below 64 KiB counts as
  // 64 KiB): its first quarter keeps the stream's beginning, the rest its end, and what lies
  // between is dropped as the end grows. Set by the writer before its first append.
  void SetBound(int64_t bound);

  // Appends one frame stamped at_ms with one write call.
  kiv::Status Append(std::string_view payload, int64_t at_ms);
  // Appends data as consecutive frames of at most frame_max payload bytes each, all stamped
  // at_ms, with one write call: the file reads exactly as after one Append per piece, at a
  // fraction of the system calls. A frame is written whole or not at all: a write that fails (a
  // full disk, a file-size limit) is cut back to the last whole frame, its error returned and
  // kept (LostWrite), and the stream takes no more output after it.
  kiv::Status AppendFrames(std::string_view data, int64_t at_ms, size_t frame_max);
  // The write that failed, if one did.
  std::optional<Lost> LostWrite() const;

  // The file's current length through the append handle; 0 without one or when unknown.
  int64_t End() const;
  // The file offset after the last complete frame: the length this process wrote, or for a
  // stream another process writes, where Follow has got to after following it now.
  int64_t CompleteEnd();
  // The dropped middle, as this process wrote it or last saw it (Follow, BuildIndex).
  Gap DroppedRange() const;
  // A copy of the last 2048 payload bytes appended by this process.
  std::string TailString() const;
  struct Counters {
    int64_t bytes = 0;    // payload bytes appended by this process
    int64_t last_at = 0;  // Unix ms of the last frame appended
  };
  Counters Stats() const;
  // A copy of the frame index: entry k is the offset of the frame whose append first brought
  // the payload total to at least (k + 1) MiB.
  std::vector<int64_t> Index() const;

  // The nearest indexed frame offset not after offset (16 when none).
  int64_t WalkStart(int64_t offset) const;
  // The start of a read counted back from the end (from < 0) of the file open as fd, size
  // bytes long: the start of the frame that holds size + from (so at least the last -from bytes
  // are read), the start of an incomplete last frame, or size.
  Result<int64_t> EndAnchor(int fd, int64_t size, int64_t from, const Gap& gap = {}) const;
  // Rebuilds the index from the file, for a stream opened from disk, before it is shared. Fails
  // silently: an unreadable file keeps an empty index.
  void BuildIndex();
  // For a stream that another process appends to (a job's keeper): walks the complete frames
  // written since the last call, adding them to the payload count, the time of the last frame
  // and the index. True when it found any. Nothing for a stream this process writes.
  bool Follow();
  // Reads the last 2048 payload bytes from the file into the tail, for a stream another process
  // wrote (the tail is otherwise what this process appended).
  void LoadTail();

  // Whole frames from the file offset from (0: the first frame; below 0: counted back from the
  // end, from the start of the frame that holds that byte), at most max bytes (below 1: 16384; then held to 4096..262144). A read that reaches the
  // dropped range ends there; one that starts in it goes on where the kept end resumes and says
  // how much was dropped.
  Result<Window> ReadWindow(int64_t from, int64_t max) const;

  // Searches the stream's lines with an RE2 pattern, with before/after lines of context
  // (each held to 0..4) and at most max matches (0 or less: 40; at most 100).
  Result<GrepResult> Grep(std::string_view pattern, int before, int after, int max) const;

 private:
  SpoolStream(std::string path, std::string name) : name_(std::move(name)), path_(std::move(path)) {}

  // A mark of the kept end: a frame boundary, the payload and the line feeds (since the gap
  // record) before it. The drop cuts at one.
  struct Mark {
    int64_t off = 0;
    int64_t payload = 0;
    int64_t lines = 0;
  };
  // Under mu_: the write of the frames in iov (total bytes, data cut into frames of frame_max),
  // the bookkeeping after it, and the drop that holds the file to its bound.
  kiv::Status CommitLocked(std::vector<struct iovec>& iov, size_t total, std::string_view data, size_t frame_max,
                           int64_t at_ms);
  kiv::Status OpenGapLocked(int64_t at_ms);
  kiv::Status DropLocked();
  // Records a failed write: the file is cut back to size_ and takes nothing more.
  Error LoseLocked(Error err);
  // The index past a jump over the dropped range: entries inside it go, the next is due past
  // payload.
  void SkipIndexLocked(const Gap& gap);

  const std::string name_;
  const std::string path_;
  UniqueFd src_;

  std::mutex follow_mu_;   // one Follow at a time; taken before mu_
  mutable std::mutex mu_;  // guards the fields below and serialises appends
  UniqueFd w_;
  int64_t bytes_ = 0;
  int64_t last_at_ = 0;
  std::string tail_;
  int64_t size_ = kFileHeaderSize;
  std::vector<int64_t> idx_;
  int64_t next_index_at_ = kIndexStep;  // the payload total that makes the next index entry
  Gap gap_;
  std::optional<Lost> lost_;
  // The writer's bound (0: none), the head it keeps and the room of the kept end.
  int64_t bound_ = 0;
  int64_t head_limit_ = 0;
  int64_t tail_room_ = 0;
  UniqueFd pw_;                // positional writes: the header's gap offset, the gap record, the drop
  std::vector<Mark> marks_;    // the kept end's marks, oldest first
  int64_t lines_ = 0;          // line feeds appended since the gap record
  int64_t mark_due_ = 0;       // the payload total that makes the next mark
};

// Checks that offset is a frame boundary of the file open as fd (size bytes long), walking from
// known, a boundary not after it, and over the dropped range gap. An offset the writer drops while
// the walk runs counts as one; gap is then the newer range. Refusals wrap ErrBadOffset.
kiv::Status FrameBoundary(int fd, int64_t size, int64_t offset, int64_t known, const std::string& path, Gap& gap);

// What a job runs. Stored in meta.json under "spec" with these keys, in this order: ID, Argv,
// Cwd, Env, Mode, Stdin, Stdout, Stderr, Notify, GraceMS, HeartbeatMS, Host.
struct Spec {
  int64_t id = 0;
  std::vector<std::string> argv;  // program and arguments
  std::string cwd;
  std::vector<std::string> env;  // "KEY=value" entries over the host's environment
  std::string mode;              // "pipe" or "pty"
  // The standard streams (named so: stdin and friends are macros). Pipe mode: a stdin pipe that
  // input feeds; stdout and stderr spooled as streams of those names.
  bool want_stdin = false;
  bool want_stdout = false;
  bool want_stderr = false;
  bool notify = false;  // a notify FIFO and KIV_JOB_NOTIFY
  int64_t grace_ms = 0;
  int64_t heartbeat_ms = 0;
  std::string host;

  // Every key present; an empty Env (and Argv) as null.
  json::Value ToJSON() const;
  // Reads a spec object: any key order, unknown keys ignored, missing ones zero; a value of the
  // wrong type is an error naming the key.
  static Result<Spec> FromJSON(const json::Value& v);
  bool operator==(const Spec&) const = default;
};

// The content of meta.json.
struct Meta {
  int64_t id = 0;
  Spec spec;
  int pid = 0;
  int pgid = 0;
  uint64_t pid_start = 0;
  std::string state;
  int exit_code = 0;        // left out when 0
  std::string term_signal;  // left out when empty
  int64_t started_at = 0;   // Unix ms; this and the times below are left out when 0
  int64_t ended_at = 0;
  int64_t last_output_at = 0;
  int64_t bytes = 0;        // left out when 0
  std::string spool;        // the job directory
  int owner_pid = 0;        // left out when 0
  uint64_t owner_start = 0;  // left out when 0
  // The job's keeper (see keeper.h), the parent that records its end; both left out when 0, as
  // in the metas of jobs started without one.
  int keeper_pid = 0;
  uint64_t keeper_start = 0;
  // The job ended while no runner of its host ran (an adopting runner found it ended); left out
  // when false.
  bool ended_away = false;
  // The first spool write that failed (Status::lost); left out when empty.
  std::string lost;
  // Where the reading of a kept job's notify spool has got to: the lines before it were
  // reported. Left out when 0.
  int64_t notify_next = 0;

  json::Value ToJSON() const;
  static Result<Meta> FromJSON(const json::Value& v);
  bool operator==(const Meta&) const = default;
};

// The file text of meta.json: the object indented by two spaces, then a line feed.
std::string MetaText(const Meta& meta);

// Rewrites <meta.spool>/meta.json through meta.json.tmp (0600) and a rename, so a reader sees the
// old file or the new one whole. The caller copies the job's fields into meta under the job's
// mutex; rewrites of one directory are serialised here, so two never interleave on the temporary.
kiv::Status WriteMeta(const Meta& meta);

// Reads <dir>/meta.json. A failed read is returned unchanged (IsNotExist tells a missing file);
// an undecodable one is "jobs: parse <path>: <cause>".
Result<Meta> ReadMeta(const std::string& dir);

// The disk space the entries of dir that are not directories take (their allocated blocks, so a
// file with holes counts what it holds, not its length); subdirectories are not entered, entries
// that cannot be examined are skipped.
Result<int64_t> DirSize(const std::string& dir);

}  // namespace kiv::jobs
