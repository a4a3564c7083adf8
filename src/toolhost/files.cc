// The file tools: read_file (with the per-session read cache), write_file, edit and delete_file,
// and the small helpers the search tools share with them.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "base/osfile.h"
#include "kivlayout/confine.h"
#include "toolhost/internal.h"

namespace kiv::toolhost {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxReadOutput = 1 << 20;
constexpr int64_t kDefaultWindow = 800;

kiv::Result<json::RecordReader> argsReader(const json::Value& v) {
  return json::RecordReader::Of(v);
}

// Decodes a tool's arguments: one JSON object.
kiv::Result<json::Value> decodeArgs(std::string_view tool, std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v) return Fail(Wrap(std::string(tool) + " args", v.error()));
  if (!v->is_object()) {
    return Fail(Wrap(std::string(tool) + " args",
                     Errorf("the arguments are {}, not an object", json::TypeText(*v))));
  }
  return std::move(*v);
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes all of data to fd; a descriptor that would block (a FIFO whose reader is slow) is
// waited on, up to the end of the call's context.
Status writeAll(const Context& ctx, int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), std::min<size_t>(data.size(), 1 << 20));
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto st = ctx.Err(); !st) return st;
      struct pollfd p {fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    return Fail(process::OsError("write " + path, n < 0 ? errno : EIO));
  }
  return Ok();
}

// The final target of a chain of symbolic links (the path itself when it is none), so that a
// write through a link replaces the file it points to, not the link.
std::string linkTarget(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::string buf(4096, '\0');
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n <= 0) return p;
    buf.resize(static_cast<size_t>(n));
    p = buf[0] == '/' ? CleanPath(buf) : CleanPath(dirOf(p) + "/" + buf);
  }
  return p;
}

// Truncate-and-write, for what cannot be replaced by a rename. A FIFO is opened without blocking
// and waited for a reader up to the end of the context.
Status writeInPlace(const Context& ctx, const std::string& path, std::string_view content,
                    bool create) {
  int flags = O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0);
  int fd;
  for (;;) {
    fd = ::open(path.c_str(), flags, 0644);
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    if (errno == ENXIO) {  // a FIFO nobody reads yet
      if (auto st = ctx.Sleep(10ms); !st) return st;
      continue;
    }
    return Fail(process::OsError("open " + path, errno));
  }
  Status st = writeAll(ctx, fd, content, path);
  if (::close(fd) != 0 && st) st = Fail(process::OsError("close " + path, errno));
  return st;
}

// Where a path really leads when a link takes it out of the working directory; empty when it
// stays inside, or leads nowhere else than it says.
std::string linkedOut(const std::string& cwd, const std::string& path) {
  std::string clean = CleanPath(path);
  std::string real = kivlayout::ResolveLinks(clean);
  if (real == clean || pathWithin(real, kivlayout::ResolveLinks(CleanPath(cwd)))) return {};
  return real;
}

// A write that a link in the path would carry out of the working directory is refused, naming
// where it leads: a repository's own links must not redirect a write unseen.
Status refuseLinkedOut(std::string_view tool, const std::string& cwd, const std::string& path) {
  std::string real = linkedOut(cwd, path);
  if (real.empty()) return Ok();
  return Fail(Errorf("{}: refused: {} leads through a link to {}, outside the working directory {}; "
                     "nothing was written. To change that file, give {} as the path",
                     tool, CleanPath(path), real, CleanPath(cwd), real));
}

// The file a write really landed in: path, or "real (through the link path)" when a link below
// the working directory (or anywhere, for a path outside it) leads elsewhere.
std::string landedAt(const std::string& cwd, const std::string& path) {
  std::string clean = CleanPath(path);
  std::string real = kivlayout::ResolveLinks(clean);
  if (real == clean) return clean;
  std::string dir = CleanPath(cwd), real_dir = kivlayout::ResolveLinks(dir);
  // Only the working directory's own place differs: no link below it was taken.
  if (pathWithin(clean, dir) && pathWithin(real, real_dir) &&
      std::string_view(clean).substr(dir.size()) == std::string_view(real).substr(real_dir.size())) {
    return clean;
  }
  return fmt::format("{} (through the link {})", real, clean);
}

}  // namespace

// ---- shared helpers ----

Error notRegularError(std::string_view what, const std::string& path, mode_t mode) {
  return Errorf("{}: {} is {}, not a regular file; {} reads regular files only", what, path,
                osfile::KindOf(mode), what);
}

kiv::Result<std::string> readRegularFile(const std::string& path, int64_t max, int64_t* size,
                                         std::string_view what) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(process::OsError("open " + path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(process::OsError("read " + path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(notRegularError(what, path, st.st_mode));
  auto f = osfile::OpenRegular(path, &st);
  if (!f) {
    if (f.error().NotRegular()) return Fail(notRegularError(what, path, f.error().mode));
    return Fail(process::OsError(std::string(f.error().call) + " " + path, f.error().err));
  }
  // One byte past max tells a file larger than max (or one that grew, or reports no size).
  std::string out;
  out.reserve(static_cast<size_t>(std::clamp<int64_t>(st.st_size, 0, max)));
  if (auto r = osfile::ReadUpTo(f->get(), static_cast<size_t>(max) + 1, out); !r) {
    return Fail(process::OsError("read " + path, r.error()));
  }
  int64_t total = st.st_size;
  if (static_cast<int64_t>(out.size()) > max) {
    out.resize(static_cast<size_t>(max));
    total = std::max<int64_t>(total, max + 1);
  }
  if (total < static_cast<int64_t>(out.size())) total = static_cast<int64_t>(out.size());
  if (size) *size = total;
  return out;
}

std::string displayPath(const std::string& cwd, const std::string& path) {
  std::string c = CleanPath(cwd), p = CleanPath(path);
  if (c.empty() || c[0] != '/' || p.empty() || p[0] != '/') return path;
  if (p == c) return ".";
  if (c == "/") return p.substr(1);
  if (p.size() > c.size() && p.compare(0, c.size(), c) == 0 && p[c.size()] == '/') {
    return p.substr(c.size() + 1);
  }
  return path;
}

bool isBinary(std::string_view bytes) {
  return std::memchr(bytes.data(), 0, std::min<size_t>(bytes.size(), 8192)) != nullptr;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string cutMatchLine(std::string_view line) {
  if (line.size() <= kMaxMatchLine) return std::string(line);
  size_t cut = kMaxMatchLine;
  // Back up to the start of a character so the mark never follows half of one.
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80 &&
         kMaxMatchLine - cut < 4) {
    --cut;
  }
  return fmt::format("{}…(line cut at {} of {} bytes)", line.substr(0, cut), cut, line.size());
}

// ---- read cache ----

int64_t ReadCache::unchanged(int64_t session_id, const std::string& path, const std::string& hash,
                             int64_t lo, int64_t hi) {
  std::lock_guard lock(mu_);
  auto it = files_.find({session_id, path});
  if (it == files_.end() || it->second.hash != hash) return 0;
  auto c = it->second.calls.find({lo, hi});
  return c == it->second.calls.end() ? 0 : c->second;
}

void ReadCache::record(int64_t session_id, int64_t call_id, const std::string& path,
                       const std::string& hash, int64_t lo, int64_t hi) {
  std::lock_guard lock(mu_);
  auto& state = files_[{session_id, path}];
  if (state.hash != hash) {
    state.hash = hash;
    state.calls.clear();
  }
  state.calls[{lo, hi}] = call_id;
}

ReadCache& Executor::cache() {
  std::call_once(cache_slot_->once, [this] { cache_slot_->cache = std::make_shared<ReadCache>(); });
  return *cache_slot_->cache;
}

// ---- read_file ----

kiv::Result<Result> readFileTool(Executor& ex, const Context& ctx, const std::string& cwd,
                                 std::string_view args, const OutputFunc&) {
  auto v = decodeArgs("read_file", args);
  if (!v) return Fail(v.error());
  std::string path;
  int64_t start = 0, limit = 0;
  auto r = argsReader(*v);
  if (!r) return Fail(Wrap("read_file args", r.error()));
  for (Status st : {r->String("path", path), r->Int("start", start), r->Int("limit", limit)}) {
    if (!st) return Fail(Wrap("read_file args", st.error()));
  }
  if (path.empty()) return Fail(Error("read_file: path is empty"));
  if (start < 0) return Fail(Error("read_file: start must be >= 1"));
  if (limit < 0) return Fail(Error("read_file: limit must be >= 1 (or left out for 800 lines)"));

  std::string resolved = resolveToolPath(ctx, cwd, path);
  int64_t size = 0;
  auto content = readRegularFile(resolved, kMaxFileBytes, &size, "read_file");
  if (!content) return Fail(content.error());
  // A file past the read limit is served from its first part, and says so.
  std::string cap_note;
  if (size > static_cast<int64_t>(content->size())) {
    cap_note = fmt::format("\n…(the file is {} bytes; read_file reads only its first {})", size,
                           content->size());
  }
  // A file a link brings in from outside the working directory is named where it lies.
  if (std::string real = linkedOut(cwd, resolved); !real.empty()) {
    cap_note += fmt::format("\n…(read from {}: {} leads there through a link)", real, resolved);
  }
  std::string hash = "sha256:" + Sha256Hex(*content);
  auto lines = splitLines(*content);
  int64_t n = static_cast<int64_t>(lines.size());
  int64_t lo = start == 0 ? 1 : start;

  Result out;
  if (start > 0 && n < lo) {
    out.Output = fmt::format("(start {} is beyond the end of the file: {} lines)", lo, n) + cap_note;
    return out;
  }
  if (n == 0) {
    out.Output = *content + cap_note;
    return out;
  }
  int64_t window = limit == 0 ? kDefaultWindow : limit;
  int64_t hi = window >= n - lo + 1 ? n : lo + window - 1;

  int64_t sid = sessionIDFrom(ctx), call = callIDFrom(ctx);
  ReadCache& cache = ex.cache();
  if (int64_t prev = cache.unchanged(sid, resolved, hash, lo, hi); prev != 0) {
    out.Output = fmt::format(
        "(file unchanged since call {} — content hash {}; fetch it with tool_output({}) or pass "
        "start to read a different window)",
        prev, hash, prev);
    return out;
  }
  if (lo == 1 && hi == n) {
    if (content->size() > kMaxReadOutput) {
      out.Output = content->substr(0, kMaxReadOutput) + "\n…(output truncated at 1 MiB)";
    } else {
      out.Output = *content;
    }
  } else {
    size_t from = static_cast<size_t>(lines[lo - 1].data() - content->data());
    size_t to = static_cast<size_t>(lines[hi - 1].data() - content->data()) + lines[hi - 1].size();
    std::string_view text = std::string_view(*content).substr(from, to - from);
    std::string note;
    if (hi < n) {
      note = fmt::format("\n…{} more line(s) (read_file with start={} to continue)", n - hi, hi + 1);
    }
    if (text.size() + note.size() > kMaxReadOutput) {
      text = text.substr(0, std::min(text.size(), kMaxReadOutput));
      note = "\n…(output truncated at 1 MiB)";
    }
    out.Output = std::string(text) + note;
  }
  cache.record(sid, call, resolved, hash, lo, hi);
  out.Output += cap_note;
  return out;
}

// ---- write_file and edit ----

Status verifyLandedSize(const std::string& path, int64_t n, std::string_view tool) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    Error cause = process::OsError("stat " + path, errno);
    return Fail(WrapText(
        fmt::format("{}: cannot confirm the {} bytes written to {}: {}", tool, n, path,
                    cause.message()),
        cause));
  }
  if (!S_ISREG(st.st_mode)) return Ok();
  if (st.st_size != n) {
    return Fail(Errorf("{}: {} holds {} of the {} bytes supplied", tool, path, st.st_size, n));
  }
  return Ok();
}

Status writeFileSafely(const Context& ctx, const std::string& path, std::string_view content) {
  std::string target = linkTarget(path);
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(process::OsError("open " + path, errno));
    return writeInPlace(ctx, target, content, true);
  }
  // A file with other hard links keeps them only when written in place.
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return writeInPlace(ctx, target, content, false);
  // A rename would replace a file its mode forbids writing; refuse as writing it would.
  if (::access(target.c_str(), W_OK) != 0) return Fail(process::OsError("open " + path, errno));

  std::string tmp = dirOf(target) + "/." + baseOf(target) + ".kiv-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // A directory we may not write to: the file itself may still be writable.
    if (err == EACCES || err == EPERM || err == EROFS) {
      return writeInPlace(ctx, target, content, false);
    }
    return Fail(process::OsError("open " + path, err));
  }
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto w = writeAll(ctx, fd, content, path); !w) return fail(w.error());
  if (::fchmod(fd, st.st_mode & 07777) != 0) return fail(process::OsError("chmod " + path, errno));
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
    // Keeping the owner needs privilege; keeping the group may work where the owner does not.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) (void)!::fchown(fd, -1, st.st_gid);
  }
  if (::fsync(fd) != 0) return fail(process::OsError("write " + path, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(process::OsError("write " + path, err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    // A file bind-mounted on its own (EBUSY) or another user's file in a sticky directory
    // cannot be replaced by a rename, but may still be written.
    if (err == EBUSY || err == EPERM || err == EACCES) {
      return writeInPlace(ctx, target, content, false);
    }
    return Fail(process::OsError("rename " + path, err));
  }
  return Ok();
}

kiv::Result<Result> writeFileTool(Executor&, const Context& ctx, const std::string& cwd,
                                  std::string_view args, const OutputFunc&) {
  auto v = decodeArgs("write_file", args);
  if (!v) return Fail(v.error());
  std::string path, content;
  auto r = argsReader(*v);
  if (!r) return Fail(Wrap("write_file args", r.error()));
  for (Status st : {r->String("path", path), r->String("content", content)}) {
    if (!st) return Fail(Wrap("write_file args", st.error()));
  }
  if (path.empty()) return Fail(Error("write_file: path is empty"));
  std::string resolved = resolveToolPath(ctx, cwd, path);
  if (auto st = refuseLinkedOut("write_file", cwd, resolved); !st) return Fail(st.error());
  if (std::string dir = dirOf(resolved); dir != "/") {
    if (auto st = mkdirAll(dir, 0755); !st) return Fail(st.error());
  }
  if (auto st = writeFileSafely(ctx, resolved, content); !st) return Fail(st.error());
  int64_t n = static_cast<int64_t>(content.size());
  if (auto st = verifyLandedSize(resolved, n, "write_file"); !st) return Fail(st.error());
  return Result{.Output = fmt::format("wrote {} bytes to {}", n, landedAt(cwd, resolved))};
}

kiv::Result<Result> editTool(Executor&, const Context& ctx, const std::string& cwd,
                             std::string_view args, const OutputFunc&) {
  auto v = decodeArgs("edit", args);
  if (!v) return Fail(v.error());
  std::string path, old_text, new_text;
  auto r = argsReader(*v);
  if (!r) return Fail(Wrap("edit args", r.error()));
  for (Status st : {r->String("path", path), r->String("old", old_text), r->String("new", new_text)}) {
    if (!st) return Fail(Wrap("edit args", st.error()));
  }
  std::string resolved = resolveToolPath(ctx, cwd, path);
  if (auto st = refuseLinkedOut("edit", cwd, resolved); !st) return Fail(st.error());
  int64_t size = 0;
  auto content = readRegularFile(resolved, kMaxFileBytes, &size, "edit");
  if (!content) return Fail(content.error());
  if (size > static_cast<int64_t>(content->size())) {
    // Writing back only the part read would cut the file.
    return Fail(Errorf("edit: {} is {} bytes, over the {} bytes edit can rewrite; use shell "
                       "tools for a file this large",
                       resolved, size, kMaxFileBytes));
  }
  if (old_text.empty()) return Fail(Error("edit: old string is empty"));
  size_t at = content->find(old_text);
  if (at == std::string::npos) return Fail(Errorf("edit: old string not found in {}", path));
  if (content->find(old_text, at + old_text.size()) != std::string::npos) {
    return Fail(Errorf("edit: old string is not unique in {}", path));
  }
  std::string updated;
  updated.reserve(content->size() - old_text.size() + new_text.size());
  updated.append(*content, 0, at).append(new_text).append(*content, at + old_text.size());
  if (auto st = writeFileSafely(ctx, resolved, updated); !st) return Fail(st.error());
  return Result{.Output = "edited " + landedAt(cwd, resolved)};
}

// ---- delete_file ----

kiv::Result<Result> deleteFileTool(Executor&, const Context& ctx, const std::string& cwd,
                                   std::string_view args, const OutputFunc&) {
  auto v = decodeArgs("delete_file", args);
  if (!v) return Fail(v.error());
  std::string path;
  auto r = argsReader(*v);
  if (!r) return Fail(Wrap("delete_file args", r.error()));
  if (auto st = r->String("path", path); !st) return Fail(Wrap("delete_file args", st.error()));
  if (path.empty()) return Fail(Error("delete_file: path is empty"));
  if (path.find_first_of("*?[{}]") != std::string::npos) {
    return Fail(Errorf("delete_file: refusing path with glob/wildcard characters: {}", Quote(path)));
  }
  std::string resolved = resolveToolPath(ctx, cwd, path);
  struct stat st;
  if (::stat(resolved.c_str(), &st) != 0) return Fail(process::OsError("stat " + resolved, errno));
  if (S_ISDIR(st.st_mode)) {
    return Fail(Errorf("delete_file: {} is a directory; delete_file only removes files", path));
  }
  if (::unlink(resolved.c_str()) != 0) return Fail(process::OsError("remove " + resolved, errno));
  return Result{.Output = "deleted " + path};
}

}  // namespace kiv::toolhost
