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
#include "toolhost/core/internal.h"

namespace kiv::toolhost {

namespace {

using namespace std::chrono_literals;

// Runs the four file tools, each a function that decodes a JSON argument object, resolves the path
// against the working directory and builds a Reach that decides what may be touched. Reading goes
// on through openJudged and readOpened; writing goes through writeTarget and writeThrough, and
// deletion works from a descriptor of the parent directory. The state kept here between calls is
// the ReadCache, which read_file alone consults; the writing tools need not clear it, because an
// entry counts only while the content hash still agrees.
constexpr size_t kMaxReadOutput = 1 << 20;
// Lines returned when the caller gives no limit.
constexpr int64_t kDefaultWindow = 800;

kiv::Result<json::RecordReader> argsReader(const json::Value& v) {
  return json::RecordReader::Of(v);
}

// Decodes a tool's arguments: one JSON object.
kiv::Result<json::Value> decodeArgs(std::string_view tool, std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v) return Fail(Wrap(std::string(tool) + " args", v.error()));
  // Valid JSON such as a list or a number is turned away here, so the record readers below start
  // from an object.
  if (!v->is_object()) {
    return Fail(Wrap(std::string(tool) + " args",
                     Errorf("the arguments are {}, not an object", json::TypeText(*v))));
  }
  return std::move(*v);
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
  // stat follows links, so a link to a regular file is accepted. Checking the type before opening
  // lets a directory answer EISDIR and other kinds be named in the error.
  if (::stat(path.c_str(), &st) != 0) return Fail(process::OsError("open " + path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(process::OsError("read " + path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(notRegularError(what, path, st.st_mode));
  auto f = osfile::OpenRegular(path, &st);
  if (!f) {
    // The path may have come to name something else since the stat above, so the opener's own
    // finding is reported in the same words.
    if (f.error().NotRegular()) return Fail(notRegularError(what, path, f.error().mode));
    return Fail(process::OsError(std::string(f.error().call) + " " + path, f.error().err));
  }
  return readBounded(f->get(), st.st_size, path, max, size);
}

// Returns at most max bytes and sets size, when not null, to a total never below the returned
// length. Callers detect a cut file by size exceeding that length. max must not be negative, since
// the clamp below needs ordered bounds.
kiv::Result<std::string> readBounded(int fd, int64_t st_size, const std::string& path, int64_t max,
                                     int64_t* size) {
  // One byte past max tells a file larger than max (or one that grew, or reports no size).
  std::string out;
  // st_size is only a hint: a file that reports a huge size reserves no more than max, and one
  // that reports none still gets read.
  out.reserve(static_cast<size_t>(std::clamp<int64_t>(st_size, 0, max)));
  if (auto r = osfile::ReadUpTo(fd, static_cast<size_t>(max) + 1, out); !r) {
    return Fail(process::OsError("read " + path, r.error()));
  }
  int64_t total = st_size;
  if (static_cast<int64_t>(out.size()) > max) {
    out.resize(static_cast<size_t>(max));
    // With max 10 and a file that reports size 0 but yields 25 bytes, 11 are read, 10 are kept and
    // the total becomes 11, which is enough to show that something was left out.
    total = std::max<int64_t>(total, max + 1);
  }
  if (total < static_cast<int64_t>(out.size())) total = static_cast<int64_t>(out.size());
  if (size) *size = total;
  return out;
}

// Works on the text of the paths alone, without asking the file system. With cwd "/a/b", "/a/b/c"
// becomes "c", while "/a/bc" comes back as given because the character after the prefix must be a
// slash.
std::string displayPath(const std::string& cwd, const std::string& path) {
  std::string c = CleanPath(cwd), p = CleanPath(path);
  if (c.empty() || c[0] != '/' || p.empty() || p[0] != '/') return path;
  if (p == c) return ".";
  // The root already ends in its slash, so the prefix test below, which looks for another one
  // after it, would not match.
  if (c == "/") return p.substr(1);
  if (p.size() > c.size() && p.compare(0, c.size(), c) == 0 && p[c.size()] == '/') {
    return p.substr(c.size() + 1);
  }
  return path;
}

// Only the first 8192 bytes are examined; a NUL further on leaves the file counted as text.
bool isBinary(std::string_view bytes) {
  return std::memchr(bytes.data(), 0, std::min<size_t>(bytes.size(), 8192)) != nullptr;
}

// The pieces are views into text, which must outlive them and stay unmodified. Inner empty lines
// are kept and trailing ones dropped: "a\n\nb\n" gives "a", "" and "b", and a text of newlines
// alone gives no lines.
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
  // Bytes of the form 10xxxxxx continue a UTF-8 character. If a three-byte character starts one
  // byte before the limit, the cut moves back by one and drops it whole. The loop gives up after
  // four steps, so bytes that are not UTF-8 cannot pull the cut far back.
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
  // Returns the id of the call that served exactly this window of this content, or 0 for none. A
  // window inside an earlier, larger one is not a hit.
  if (it == files_.end() || it->second.hash != hash) return 0;
  auto c = it->second.calls.find({lo, hi});
  return c == it->second.calls.end() ? 0 : c->second;
}

void ReadCache::record(int64_t session_id, int64_t call_id, const std::string& path,
                       const std::string& hash, int64_t lo, int64_t hi) {
  std::lock_guard lock(mu_);
  auto& state = files_[{session_id, path}];
  // Windows recorded for older content must go, or a later lookup could point to a call whose
  // output no longer matches the file.
  if (state.hash != hash) {
    state.hash = hash;
    state.calls.clear();
  }
  state.calls[{lo, hi}] = call_id;
}

ReadCache& Executor::cache() {
  // Simultaneous first calls create one cache between them. The returned reference borrows from
  // the slot's shared pointer, so it must not outlive it.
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
  // The braces read every field before the loop looks at any status; the first failure in this
  // order is the one reported.
  for (Status st : {r->String("path", path), r->Int("start", start), r->Int("limit", limit)}) {
    if (!st) return Fail(Wrap("read_file args", st.error()));
  }
  if (path.empty()) return Fail(Error("read_file: path is empty"));
  if (start < 0) return Fail(Error("read_file: start must be >= 1"));
  if (limit < 0) return Fail(Error("read_file: limit must be >= 1 (or left out for 800 lines)"));

  std::string resolved = resolveToolPath(ctx, cwd, path);
  const Reach reach = reachOf(ctx, cwd, "read_file");
  auto opened = openJudged(reach, resolved);
  if (!opened) return Fail(opened.error());
  int64_t size = 0;
  auto content = readOpened(*opened, resolved, kMaxFileBytes, &size, "read_file");
  if (!content) return Fail(content.error());
  // A file past the read limit is served from its first part, and says so.
  std::string cap_note;
  // size is the file's total, content only the part within kMaxFileBytes. The line count and the
  // hash below are taken from that part too.
  if (size > static_cast<int64_t>(content->size())) {
    cap_note = fmt::format("\n…(the file is {} bytes; read_file reads only its first {})", size,
                           content->size());
  }
  // A file a link brings in from outside the working directory is named where it lies.
  if (!PathWithin(opened->location, reach.real_cwd) && opened->location != writtenPlace(reach, resolved)) {
    cap_note += fmt::format("\n…(read from {}: {} leads there through a link)", opened->location,
                            CleanPath(resolved));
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
  // Empty files and files of newlines alone have no lines to index, so they return before the
  // window arithmetic and are not recorded in the cache.
  if (n == 0) {
    out.Output = *content + cap_note;
    return out;
  }
  int64_t window = limit == 0 ? kDefaultWindow : limit;
  // lo is at most n here. Comparing the window with the lines left, rather than computing lo +
  // window first, keeps a huge limit from overflowing. With 1000 lines and a window of 800, lo 1
  // gives hi 800 and lo 901 gives hi 1000.
  int64_t hi = window >= n - lo + 1 ? n : lo + window - 1;

  int64_t sid = sessionIDFrom(ctx), call = callIDFrom(ctx);
  ReadCache& cache = ex.cache();
  // The file has been read and hashed by now; a hit spares the conversation the repeated text, not
  // the read.
  if (int64_t prev = cache.unchanged(sid, resolved, hash, lo, hi); prev != 0) {
    out.Output = fmt::format(
        "(file unchanged since call {} — content hash {}; fetch it with tool_output({}) or pass "
        "start to read a different window)",
        prev, hash, prev);
    return out;
  }
  // The whole file is returned from content itself, which keeps the trailing newlines that the
  // line list leaves out.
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
    // When the text is cut by size, the continuation note is replaced: its start value would skip
    // the lines lost to the cut.
    if (text.size() + note.size() > kMaxReadOutput) {
      text = text.substr(0, std::min(text.size(), kMaxReadOutput));
      note = "\n…(output truncated at 1 MiB)";
    }
    out.Output = std::string(text) + note;
  }
  // Recorded only once a window has been produced, so a later "unchanged" answer points to a call
  // that returned text.
  cache.record(sid, call, resolved, hash, lo, hi);
  out.Output += cap_note;
  return out;
}

// ---- write_file and edit ----

Status verifyLandedSize(int dir, const std::string& name, const std::string& shown, int64_t n,
                        std::string_view tool) {
  struct stat st;
  // Flags of 0 follow a link at name, so the size measured is that of the file it leads to.
  if (::fstatat(dir, name.c_str(), &st, 0) != 0) {
    Error cause = process::OsError("stat " + shown, errno);
    return Fail(WrapText(
        fmt::format("{}: cannot confirm the {} bytes written to {}: {}", tool, n, shown,
                    cause.message()),
        cause));
  }
  // The size of a device or pipe says nothing about the bytes written to it.
  if (!S_ISREG(st.st_mode)) return Ok();
  if (st.st_size != n) {
    return Fail(Errorf("{}: {} holds {} of the {} bytes supplied", tool, shown, st.st_size, n));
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
  const Reach reach = writeReachOf(ctx, cwd, "write_file");
  // Unlike edit, which passes false and then insists on an existing file, this tool goes on
  // without checking target->file.
  auto target = writeTarget(reach, resolved, true);
  if (!target) return Fail(target.error());
  if (auto st = writeThrough(ctx, reach, *target, resolved, content); !st) return Fail(st.error());
  int64_t n = static_cast<int64_t>(content.size());
  std::string shown = shownPlace(reach, resolved, target->location);
  // Success is reported only after the size is looked up again through the same directory
  // descriptor and name. The size alone is compared, not the content.
  if (auto st = verifyLandedSize(target->dir.get(), target->name, target->location, n, "write_file"); !st) {
    return Fail(st.error());
  }
  return Result{.Output = fmt::format("wrote {} bytes to {}", n, shown)};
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
  const Reach reach = writeReachOf(ctx, cwd, "edit");
  auto target = writeTarget(reach, resolved, false);
  if (!target) return Fail(target.error());
  if (!target->file) return Fail(process::OsError("open " + resolved, ENOENT));
  int64_t size = 0;
  auto content = readOpened(*target->file, resolved, kMaxFileBytes, &size, "edit");
  if (!content) return Fail(content.error());
  if (size > static_cast<int64_t>(content->size())) {
    // Writing back only the part read would cut the file.
    return Fail(Errorf("edit: {} is {} bytes, over the {} bytes edit can rewrite; use shell "
                       "tools for a file this large",
                       resolved, size, kMaxFileBytes));
  }
  // An empty string would be found at offset 0 of any content, so it cannot mark a place to edit.
  if (old_text.empty()) return Fail(Error("edit: old string is empty"));
  size_t at = content->find(old_text);
  if (at == std::string::npos) return Fail(Errorf("edit: old string not found in {}", path));
  // With a second occurrence the intended place is unknown, so nothing is written and the caller
  // has to supply a longer old string.
  if (content->find(old_text, at + old_text.size()) != std::string::npos) {
    return Fail(Errorf("edit: old string is not unique in {}", path));
  }
  std::string updated;
  // The subtraction cannot wrap, because old_text was found inside content. For "abcd" with "bc"
  // replaced by "X", at is 1 and the pieces are "a", "X" and "d".
  updated.reserve(content->size() - old_text.size() + new_text.size());
  updated.append(*content, 0, at).append(new_text).append(*content, at + old_text.size());
  if (auto st = writeThrough(ctx, reach, *target, resolved, updated); !st) return Fail(st.error());
  return Result{.Output = "edited " + shownPlace(reach, resolved, target->location)};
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
  // Patterns are never expanded here; refusing these characters also means that a file whose real
  // name contains one cannot be removed with this tool.
  if (path.find_first_of("*?[{}]") != std::string::npos) {
    return Fail(Errorf("delete_file: refusing path with glob/wildcard characters: {}", Quote(path)));
  }
  std::string resolved = resolveToolPath(ctx, cwd, path);
  const Reach reach = writeReachOf(ctx, cwd, "delete_file");
  auto [dir, name] = splitLast(resolved);
  if (name.empty() || name == "." || name == "..") {
    return Fail(Errorf("delete_file: {} is a directory; delete_file only removes files", path));
  }
  std::string dir_loc;
  // The parent is held open, and the checks and the unlink use the name relative to it, so
  // renaming a directory on the path meanwhile does not redirect the removal. Links in the parent
  // path are followed, which is why its real location is asked for next.
  osfile::UniqueFd dfd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return Fail(process::OsError("stat " + resolved, errno));
  {
    auto loc = fdLocation(dfd.get());
    if (!loc) return Fail(loc.error());
    dir_loc = std::move(*loc);
  }
  const std::string location = dir_loc == "/" ? "/" + name : dir_loc + "/" + name;
  struct stat lst, st;
  // Looks at the entry itself, not at what a link leads to.
  if (::fstatat(dfd.get(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(process::OsError("stat " + resolved, errno));
  }
  // The name itself, and what a link there leads to, are judged: nothing of the store or of
  // another session's tree is removed or reached.
  std::string refusal = reachRefusal(reach, location, &lst, true);
  if (refusal.empty() && S_ISLNK(lst.st_mode)) {
    // O_PATH reaches the link's target without opening it for reading. A dangling link fails here
    // and skips the target check, so it can still be removed if the remaining checks allow it.
    osfile::UniqueFd lead(::openat(dfd.get(), name.c_str(), O_PATH | O_CLOEXEC));
    struct stat lead_st;
    if (lead && ::fstat(lead.get(), &lead_st) == 0) {
      auto loc = fdLocation(lead.get());
      if (!loc) return Fail(loc.error());
      refusal = reachRefusal(reach, *loc, &lead_st, true);
    }
  }
  // The checks run in order and the first refusal is kept as the answer.
  if (refusal.empty()) refusal = linkedOutRefusal(reach, resolved, location);
  if (refusal.empty()) refusal = writePlaceRefusal(reach, location);
  if (!refusal.empty()) return Fail(Error(std::move(refusal)));
  // This stat follows links, so a link to a directory is refused like a directory. For a dangling
  // link it fails, and the entry's own data is used instead.
  if (::fstatat(dfd.get(), name.c_str(), &st, 0) != 0) st = lst;
  if (S_ISDIR(st.st_mode)) {
    return Fail(Errorf("delete_file: {} is a directory; delete_file only removes files", path));
  }
  // Without AT_REMOVEDIR this removes a single non-directory entry; for a link, that is the link
  // and not its target.
  if (::unlinkat(dfd.get(), name.c_str(), 0) != 0) return Fail(process::OsError("remove " + resolved, errno));
  // When links in the path led elsewhere, the answer names the real place rather than repeating
  // the path as given.
  if (location != writtenPlace(reach, resolved)) return Result{.Output = "deleted " + shownPlace(reach, resolved, location)};
  return Result{.Output = "deleted " + path};
}

}  // namespace kiv::toolhost
