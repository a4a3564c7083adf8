// The search tools: grep (lines matching a regular expression, over one file or a directory tree)
// and glob (files whose name or relative path matches a glob).
//
// grep walks a tree with a few threads at once and scans each file as one buffer, so a file
// without a match costs one pass of the expression's automaton; every hit found that way is then
// confirmed on its own line, because a line matches only when the pattern matches within that
// line (`\s` or `[^x]` may not reach across a newline, `^` and `$` are a line's ends). The
// answer is the same as a one-line-at-a-time search in depth-first byte order: the first matches
// in that order and the exact total.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include <re2/re2.h>

#include "base/format.h"
#include "base/json.h"
#include "base/osfile.h"
#include "base/paths.h"
#include "toolhost/core/internal.h"

namespace kiv::toolhost {

namespace {

constexpr int64_t kDefaultGrepMax = 50;
constexpr int64_t kDefaultGlobMax = 100;

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// One directory entry of a walk.
struct Entry {
  std::string name;
  bool dir = false;
  bool maybe_file = true;  // a regular file or a link; FIFOs, sockets and devices are never read
  bool regular = false;
  ino_t ino = 0;
};

// The entries of the directory at path (a real path, as a walk builds it from its judged root) in
// byte order of their names; false when it cannot be listed or is no longer where the walk found
// it (a directory swapped for a link, or moved, is not entered). *dev gets its device.
bool listDir(const std::string& path, std::vector<Entry>& out, dev_t* dev = nullptr) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  auto loc = fdLocation(fd);
  struct stat dst;
  if (!loc || *loc != path || ::fstat(fd, &dst) != 0) {
    ::close(fd);
    return false;
  }
  if (dev) *dev = dst.st_dev;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry en{.name = std::string(name), .ino = e->d_ino};
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK
                                          : S_ISREG(st.st_mode) ? DT_REG
                                                                : DT_FIFO;
    }
    en.dir = type == DT_DIR;
    en.maybe_file = type == DT_REG || type == DT_LNK;
    en.regular = type == DT_REG;
    out.push_back(std::move(en));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

// What a walk may list of an entry at path in a directory of device dev: nothing of the store
// (also by another name), nor another session's tree or scratch directory.
bool walkMayTouch(const Reach& reach, const std::string& path, dev_t dev, const Entry& e) {
  struct stat st {};
  st.st_dev = dev;
  st.st_ino = e.ino;
  st.st_mode = e.dir ? S_IFDIR : S_IFREG;
  return reachRefusal(reach, path, e.dir || e.ino == 0 ? nullptr : &st, false).empty();
}

// A pattern with no special character of the expression syntax matches exactly its own bytes.
bool plainLiteral(std::string_view p) {
  return !p.empty() && p.find_first_of("\\.+*?()|[]{}^$\n") == std::string_view::npos;
}

// Whether the pattern may be searched across a whole buffer in multi-line mode: `\A`, `\z` and
// a flag group that turns multi-line mode off mean something else there.
bool bufferSafe(std::string_view p) {
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] == '\\') {
      if (p[i + 1] == 'A' || p[i + 1] == 'z') return false;
      ++i;
      continue;
    }
    if (p[i] == '(' && p[i + 1] == '?') {
      for (size_t j = i + 2; j < p.size() && p[j] != ')' && p[j] != ':'; ++j) {
        if (p[j] == 'm') return false;
      }
    }
  }
  return true;
}

// A run of plain bytes that every match of the pattern contains, found conservatively from the
// pattern's text (empty when none is certain): a literal outside groups and classes, not under a
// quantifier that allows zero of it, in a pattern without top-level alternation or case folding.
// Lines holding it are the only ones that can match.
std::string requiredLiteral(std::string_view p) {
  std::string best, run;
  auto flush = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  int depth = 0;
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '(' && i + 1 < p.size() && p[i + 1] == '?') {
      for (size_t j = i + 2; j < p.size() && p[j] != ')' && p[j] != ':'; ++j) {
        if (p[j] == 'i') return {};
      }
    }
    if (c == '\\') {
      if (i + 1 >= p.size()) return {};
      char d = p[i + 1];
      if (d == 'Q') return {};
      i += 2;
      if (depth == 0 && std::ispunct(static_cast<unsigned char>(d))) {
        run.push_back(d);
        continue;
      }
      if (d >= '0' && d <= '7') {  // an octal escape: up to two more digits
        for (int k = 0; k < 2 && i < p.size() && p[i] >= '0' && p[i] <= '7'; ++k) ++i;
      }
      if ((d == 'p' || d == 'P' || d == 'x') && i < p.size()) {
        if (p[i] == '{') {
          size_t close = p.find('}', i);
          if (close == std::string_view::npos) return {};
          i = close + 1;
        } else {
          i += d == 'x' ? 2 : 1;
        }
      }
      if (depth == 0) flush();
      continue;
    }
    if (c == '[') {
      if (depth == 0) flush();
      ++i;
      if (i < p.size() && p[i] == '^') ++i;
      if (i < p.size() && p[i] == ']') ++i;
      while (i < p.size() && p[i] != ']') {
        if (p[i] == '\\') {
          i += 2;
        } else if (p.substr(i, 2) == "[:") {
          size_t close = p.find(":]", i);
          if (close == std::string_view::npos) return {};
          i = close + 2;
        } else {
          ++i;
        }
      }
      ++i;
      continue;
    }
    ++i;
    if (c == '(') {
      if (depth == 0) flush();
      ++depth;
      continue;
    }
    if (c == ')') {
      if (depth > 0) --depth;
      continue;
    }
    if (depth > 0) continue;
    if (c == '|') return {};
    if (c == '*' || c == '?' || c == '{') {
      // The atom before may occur zero times.
      if (!run.empty()) run.pop_back();
      flush();
      if (c == '{') {
        size_t close = p.find('}', i);
        if (close != std::string_view::npos) i = close + 1;
      }
      continue;
    }
    if (c == '+' || c == '.' || c == '^' || c == '$' || static_cast<unsigned char>(c) >= 0x80 ||
        static_cast<unsigned char>(c) < 0x20) {
      flush();
      continue;
    }
    run.push_back(c);
  }
  flush();
  return best;
}

// The compiled pattern of one grep call. Each searching thread compiles its own, so that the
// threads do not contend for one automaton's cache.
struct Matcher {
  std::unique_ptr<RE2> line;    // the pattern, matched within one line
  std::unique_ptr<RE2> buffer;  // its multi-line form for whole-buffer scans, when safe
  // Bytes every matching line holds: hits are found by this run of bytes, then confirmed on
  // their line unless the pattern is nothing but the run.
  std::string literal;
  bool literal_is_pattern = false;

  explicit Matcher(const std::string& pattern) {
    line = std::make_unique<RE2>(pattern, RE2::Quiet);
    if (!line->ok()) return;
    if (plainLiteral(pattern)) {
      literal = pattern;
      literal_is_pattern = true;
      return;
    }
    if (std::string req = requiredLiteral(pattern); req.size() >= 3) {
      literal = std::move(req);
      return;
    }
    if (bufferSafe(pattern)) {
      auto multi = std::make_unique<RE2>("(?m)" + pattern, RE2::Quiet);
      if (multi->ok()) buffer = std::move(multi);
    }
  }
};

// Reads a file to search into buf (kept between files, so its memory is reused). A file the
// listing saw as regular is opened without following a link and must still lie at path; a link
// is followed and what it leads to judged. Only regular files are read (a FIFO or a device is
// never opened for reading), nothing of the store or of another session's tree, and nothing
// past kMaxFileBytes.
bool readForSearch(const Reach& reach, const std::string& path, bool known_regular, std::string& buf,
                   size_t* len, bool* capped) {
  *capped = false;
  *len = 0;
  osfile::UniqueFd fd(::open(path.c_str(), known_regular ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY
                                                          : O_PATH | O_CLOEXEC));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto loc = fdLocation(fd.get());
  if (!loc || (known_regular && *loc != path)) return false;
  if (!reachRefusal(reach, *loc, &st, false).empty()) return false;
  if (!known_regular) {
    fd.Reset(::open(fmt::format("/proc/self/fd/{}", fd.get()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat again;
    if (!fd || ::fstat(fd.get(), &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev) return false;
  }
  if (int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  const size_t max = static_cast<size_t>(kMaxFileBytes);
  buf.clear();
  bool ok = osfile::ReadUpTo(fd.get(), max + 1, buf).has_value();
  if (buf.size() > max) {
    buf.resize(max);
    *capped = true;
  }
  *len = buf.size();
  return ok;
}

// A file's lines are the text up to its last byte that is not a newline (trailing empty lines
// are no lines).
size_t linesEnd(std::string_view text) {
  size_t i = text.size();
  while (i > 0 && text[i - 1] == '\n') --i;
  return i;
}

// Calls hit(line number, line text) for every line of text that the pattern matches, in order;
// hit returns false to stop. Fails only when the context ends.
template <class Hit>
Status scanText(const Context& ctx, const Matcher& m, std::string_view text, Hit&& hit) {
  if (auto st = ctx.Err(); !st) return st;
  const size_t end = linesEnd(text);
  const char* data = text.data();
  size_t checked = 0;
  if (!m.literal.empty() || m.buffer) {
    size_t pos = 0, counted = 0;
    int64_t line_no = 1;
    re2::StringPiece whole(data, text.size());
    while (pos < end) {
      if (pos - checked >= (8u << 20)) {
        if (auto st = ctx.Err(); !st) return st;
        checked = pos;
      }
      size_t s;
      if (!m.literal.empty()) {
        const void* f = ::memmem(data + pos, end - pos, m.literal.data(), m.literal.size());
        if (!f) break;
        s = static_cast<const char*>(f) - data;
      } else {
        re2::StringPiece found;
        if (!m.buffer->Match(whole, pos, end, RE2::UNANCHORED, &found, 1)) break;
        s = static_cast<size_t>(found.data() - data);
      }
      size_t ls = pos;
      if (s > pos) {
        const void* nl = ::memrchr(data + pos, '\n', s - pos);
        if (nl) ls = static_cast<const char*>(nl) - data + 1;
      }
      const void* e = s < end ? std::memchr(data + s, '\n', end - s) : nullptr;
      size_t le = e ? static_cast<const char*>(e) - data : end;
      line_no += std::count(data + counted, data + ls, '\n');
      counted = ls;
      std::string_view line(data + ls, le - ls);
      // A literal cannot span a newline; an expression's hit is checked on its line.
      if (m.literal_is_pattern || RE2::PartialMatch(line, *m.line)) {
        if (!hit(line_no, line)) return Ok();
      }
      pos = le + 1;
    }
    return Ok();
  }
  int64_t line_no = 0;
  size_t pos = 0;
  while (pos < end) {
    if (pos - checked >= (1u << 20)) {
      if (auto st = ctx.Err(); !st) return st;
      checked = pos;
    }
    const void* e = std::memchr(data + pos, '\n', end - pos);
    size_t le = e ? static_cast<const char*>(e) - data : end;
    ++line_no;
    std::string_view line(data + pos, le - pos);
    if (RE2::PartialMatch(line, *m.line) && !hit(line_no, line)) return Ok();
    pos = le + 1;
  }
  return Ok();
}

std::string matchLine(std::string_view shown_path, int64_t line_no, std::string_view line) {
  std::string out;
  std::string text = cutMatchLine(line);
  out.reserve(shown_path.size() + text.size() + 24);
  out.append(shown_path).push_back(':');
  out.append(std::to_string(line_no)).push_back(':');
  out.append(text).push_back('\n');
  return out;
}

// What searching one file found.
struct FileResult {
  int64_t count = 0;
  std::string lines;   // the first match lines, formatted
  int64_t kept = 0;    // lines in `lines`
  bool dropped = false;  // lines were not kept; search again when needed
  bool capped = false;   // only the first kMaxFileBytes were searched
};

// The shared state of one grep call.
struct GrepRun {
  const Context& ctx;
  const Reach& reach;
  std::string cwd;  // where the working directory really lies: paths are shown from it
  std::string pattern;
  std::unique_ptr<RE2> include;
  int64_t max = kDefaultGrepMax;

  // Set once the answer holds max lines: later files keep counts only.
  std::atomic<bool> full{false};
  std::atomic<int64_t> held{0};
  int64_t held_most = 0;  // HostState::grep_held_line_bytes

  // Searches one file; unreadable and binary files count as no match. keep bounds the lines
  // kept; budget says whether held line bytes count against held_most.
  Status searchFile(const Matcher& m, std::string& buf, const std::string& path,
                    bool known_regular, int64_t keep, bool budget, FileResult& r) {
    size_t len = 0;
    if (!readForSearch(reach, path, known_regular, buf, &len, &r.capped)) return Ok();
    std::string_view content(buf.data(), len);
    if (isBinary(content)) {
      r.capped = false;
      return Ok();
    }
    std::string shown;
    return scanText(ctx, m, content, [&](int64_t line_no, std::string_view line) {
      ++r.count;
      if (r.dropped || r.kept >= keep || (budget && full.load(std::memory_order_relaxed))) {
        return true;
      }
      if (shown.empty()) shown = displayPath(cwd, path);
      std::string text = matchLine(shown, line_no, line);
      if (budget) {
        if (held.fetch_add(static_cast<int64_t>(text.size())) + static_cast<int64_t>(text.size()) >
            held_most) {
          held.fetch_sub(static_cast<int64_t>(text.size()));
          held.fetch_sub(static_cast<int64_t>(r.lines.size()));
          r.lines.clear();
          r.lines.shrink_to_fit();
          r.kept = 0;
          r.dropped = true;
          return true;
        }
      }
      r.lines += text;
      ++r.kept;
      return true;
    });
  }
};

// The tree of a parallel walk. Each node is filled by one worker, then marked done under the
// walk's mutex; the answer is built from the nodes in depth-first order as they become done.
struct Node {
  std::string path;
  bool dir = false;
  bool regular = false;  // the listing saw a regular file
  bool done = false;  // guarded by ParallelWalk::mu_
  std::vector<std::unique_ptr<Node>> children;
  FileResult result;
};

class ParallelWalk {
 public:
  ParallelWalk(GrepRun& run, std::string root) : run_(run) {
    root_ = std::make_unique<Node>();
    root_->path = std::move(root);
    root_->dir = true;
  }

  // Walks and searches the tree; the answer's lines go to out, the totals to the arguments.
  Status Run(std::string& out, int64_t& emitted, int64_t& total, int64_t& capped,
             std::string& first_capped) {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    work_.push_back(root_.get());
    pending_ = 1;
    std::vector<std::jthread> threads;
    threads.reserve(n);
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { Worker(); });
    Status st = Collect(out, emitted, total, capped, first_capped);
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : threads) t.join();
    if (st && error_) return Fail(*error_);
    return st;
  }

 private:
  void Worker() {
    std::vector<Entry> entries;
    Matcher m(run_.pattern);
    std::string buf;
    for (;;) {
      Node* node;
      {
        std::unique_lock lock(mu_);
        work_cv_.wait(lock, [&] { return stop_ || !work_.empty() || pending_ == 0; });
        if (stop_ || work_.empty()) return;
        node = work_.back();
        work_.pop_back();
      }
      Status st = run_.ctx.Err();
      if (st) {
        try {
          if (node->dir) {
            Expand(*node, entries);
          } else {
            st = run_.searchFile(m, buf, node->path, node->regular, run_.max, true, node->result);
          }
        } catch (const std::bad_alloc&) {
          // Out of memory ends this search, not the tool host.
          st = Fail(Error("grep: out of memory while searching " + node->path));
        }
      }
      std::lock_guard lock(mu_);
      if (!st) {
        if (!error_) error_ = st.error();
        stop_ = true;
        work_cv_.notify_all();
        done_cv_.notify_all();
        return;
      }
      node->done = true;
      --pending_;
      if (node->dir && !node->children.empty()) {
        // Pushed last-first so the first entry is taken next: the walk runs close to the order
        // in which the answer reads the tree.
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
          work_.push_back(it->get());
        }
        pending_ += static_cast<int64_t>(node->children.size());
        work_cv_.notify_all();
      }
      if (pending_ == 0) work_cv_.notify_all();
      if (waiting_ == node) done_cv_.notify_all();
    }
  }

  void Expand(Node& node, std::vector<Entry>& entries) {
    dev_t dev = 0;
    if (!listDir(node.path, entries, &dev)) return;
    for (auto& e : entries) {
      if (e.dir) {
        if (skipDir(e.name)) continue;
      } else {
        if (!e.maybe_file) continue;
        if (run_.include && !RE2::FullMatch(e.name, *run_.include)) continue;
      }
      auto child = std::make_unique<Node>();
      child->path = JoinPath(node.path, e.name);
      // The store (by any name) and other sessions' trees are no search material; what a link
      // leads to is judged when it is opened.
      if (!walkMayTouch(run_.reach, child->path, dev, e)) continue;
      child->dir = e.dir;
      child->regular = e.regular;
      node.children.push_back(std::move(child));
    }
  }

  bool Wait(Node* node) {
    std::unique_lock lock(mu_);
    waiting_ = node;
    done_cv_.wait(lock, [&] { return node->done || stop_; });
    waiting_ = nullptr;
    return node->done;
  }

  Status Collect(std::string& out, int64_t& emitted, int64_t& total, int64_t& capped,
                 std::string& first_capped) {
    auto failed = [&]() -> Status {
      std::lock_guard lock(mu_);
      return error_ ? Status(Fail(*error_)) : Status(Fail(Error("grep: the search stopped")));
    };
    if (!Wait(root_.get())) return failed();
    std::vector<std::pair<Node*, size_t>> stack{{root_.get(), 0}};
    while (!stack.empty()) {
      auto& [dir, next] = stack.back();
      if (next == dir->children.size()) {
        dir->children.clear();
        stack.pop_back();
        continue;
      }
      Node* c = dir->children[next++].get();
      if (!Wait(c)) return failed();
      if (c->dir) {
        stack.emplace_back(c, 0);
        continue;
      }
      FileResult& r = c->result;
      total += r.count;
      if (r.capped && capped++ == 0) first_capped = c->path;
      if (r.count > 0 && emitted < run_.max) {
        int64_t want = run_.max - emitted;
        if (r.dropped) {
          FileResult again;
          if (!matcher_) matcher_ = std::make_unique<Matcher>(run_.pattern);
          std::string buf;
          if (auto st = run_.searchFile(*matcher_, buf, c->path, c->regular, want, false, again); !st) {
            return st;
          }
          r.lines = std::move(again.lines);
          r.kept = again.kept;
        }
        std::string_view lines = r.lines;
        int64_t take = std::min(want, r.kept);
        size_t len = 0;
        for (int64_t i = 0; i < take; ++i) len = lines.find('\n', len) + 1;
        out.append(lines.substr(0, len));
        emitted += take;
        if (emitted >= run_.max) run_.full.store(true);
      }
      if (!r.dropped) run_.held.fetch_sub(static_cast<int64_t>(r.lines.size()));
      r.lines.clear();
      r.lines.shrink_to_fit();
    }
    return Ok();
  }

  GrepRun& run_;
  std::unique_ptr<Node> root_;
  std::unique_ptr<Matcher> matcher_;  // the answer's own, for files searched again

  std::mutex mu_;
  std::condition_variable work_cv_;  // work to take, or the end
  std::condition_variable done_cv_;  // the node the answer waits for is done
  std::vector<Node*> work_;          // guarded by mu_
  int64_t pending_ = 0;              // nodes taken or waiting, not yet done; guarded by mu_
  bool stop_ = false;                // guarded by mu_
  Node* waiting_ = nullptr;          // guarded by mu_
  std::optional<Error> error_;       // guarded by mu_
};

}  // namespace

// ---- shared helpers ----

kiv::Result<std::string> globToRegexp(std::string_view glob) {
  std::string rx = "^";
  std::string literal;
  auto flush = [&] {
    rx += RE2::QuoteMeta(literal);
    literal.clear();
  };
  for (size_t i = 0; i < glob.size();) {
    if (glob.substr(i, 3) == "**/" && i == 0) {
      flush();
      rx += "(?:.*/)?";
      i += 3;
    } else if (glob.substr(i, 2) == "**") {
      flush();
      rx += ".*";
      i += 2;
      // The slash after the stars goes with them ('a/**/b' matches 'a/b'); any other character
      // stays part of the pattern ('**.go' still needs the dot).
      if (i < glob.size() && glob[i] == '/') ++i;
    } else if (glob[i] == '*') {
      flush();
      rx += "[^/]*";
      ++i;
    } else if (glob[i] == '?') {
      flush();
      rx += "[^/]";
      ++i;
    } else {
      literal.push_back(glob[i]);
      ++i;
    }
  }
  flush();
  rx += "$";
  RE2 check(rx, RE2::Quiet);
  if (!check.ok()) return Fail(Error(check.error()));
  return rx;
}

bool skipDir(std::string_view path) {
  std::string_view base = baseName(path);
  return base == ".git" || base == ".svn" || base == ".hg" || base.starts_with(".");
}

bool namesWorkspaceRegion(std::string_view pattern) {
  size_t i = 0;
  while (i <= pattern.size()) {
    size_t j = pattern.find('/', i);
    if (j == std::string_view::npos) j = pattern.size();
    if (pattern.substr(i, j - i) == ".kiv") return true;
    i = j + 1;
  }
  return false;
}

// ---- grep ----

kiv::Result<Result> grepTool(Executor&, const Context& ctx, const std::string& cwd,
                             std::string_view args, const OutputFunc&) {
  auto v = json::Parse(args);
  if (!v) return Fail(Wrap("grep args", v.error()));
  auto r = json::RecordReader::Of(*v);
  if (!r) return Fail(Wrap("grep args", r.error()));
  std::string pattern, path, include;
  int64_t max = 0;
  for (Status st : {r->String("pattern", pattern), r->String("path", path),
                    r->String("include", include), r->Int("max_results", max)}) {
    if (!st) return Fail(Wrap("grep args", st.error()));
  }
  if (pattern.empty()) return Fail(Error("grep: pattern is empty"));
  const Reach reach = reachOf(ctx, cwd, "grep");
  GrepRun run{.ctx = ctx, .reach = reach, .cwd = reach.real_cwd, .pattern = pattern};
  run.held_most = hostStateOf(ctx).grep_held_line_bytes;
  Matcher matcher(pattern);
  if (!matcher.line->ok()) {
    return Fail(Errorf("grep: invalid pattern {}: {}", Quote(pattern), matcher.line->error()));
  }
  run.max = max < 1 ? kDefaultGrepMax : max;
  if (!include.empty()) {
    auto rx = globToRegexp(include);
    if (!rx) {
      return Fail(WrapText(
          fmt::format("grep: invalid include {}: {}", Quote(include), rx.error().message()),
          rx.error()));
    }
    run.include = std::make_unique<RE2>(*rx, RE2::Quiet);
  }
  if (path.empty()) path.push_back('.');
  std::string named = resolveToolPath(ctx, cwd, path);
  auto opened = openJudged(reach, named, "stat");
  if (!opened) return Fail(opened.error());
  const struct stat st = opened->st;
  // The walk goes on from where the root really lies, each directory checked to be still there.
  const std::string root = opened->location;

  std::string out, first_capped;
  int64_t emitted = 0, total = 0, capped = 0;
  if (S_ISDIR(st.st_mode)) {
    ParallelWalk walk(run, root);
    if (auto s = walk.Run(out, emitted, total, capped, first_capped); !s) return Fail(s.error());
  } else {
    if (run.include && !RE2::FullMatch(baseName(root), *run.include)) {
      return Result{.Output = "(no matches)"};
    }
    FileResult fr;
    std::string buf;
    if (auto s = run.searchFile(matcher, buf, root, false, run.max, false, fr); !s) {
      return Fail(s.error());
    }
    out = std::move(fr.lines);
    emitted = fr.kept;
    total = fr.count;
    if (fr.capped) {
      capped = 1;
      first_capped = root;
    }
  }
  if (emitted < total) out += fmt::format("…{} more match(es)", total - emitted);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.empty()) out = "(no matches)";
  if (capped > 0) {
    out += fmt::format("\n…({} file(s) larger than {} MiB searched only in their first {} MiB: {})",
                       capped, kMaxFileBytes >> 20, kMaxFileBytes >> 20,
                       displayPath(run.cwd, first_capped));
  }
  return Result{.Output = std::move(out)};
}

// ---- glob ----

namespace {

// A name as a pattern sees it: each byte that is not UTF-8 stands as U+FFFD, which "*" and "?"
// match like any other character, so no file drops out of a listing for its name's bytes.
std::string globMatchable(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const DecodedRune d = DecodeRune(name);
    if (d.rune == 0xFFFD && d.width == 1) {
      AppendRune(out, 0xFFFD);
    } else {
      out.append(name.substr(0, d.width));
    }
    name.remove_prefix(d.width);
  }
  return out;
}

// A listed path as one line of the answer: as it is when it is plain text, quoted with escapes
// when it holds a byte that is not UTF-8 or a control character (a newline in a name would
// otherwise read as two files).
std::string globShown(std::string_view rel) {
  for (std::string_view rest = rel; !rest.empty();) {
    const DecodedRune d = DecodeRune(rest);
    if ((d.rune == 0xFFFD && d.width == 1) || d.rune < 0x20 || d.rune == 0x7F || (d.rune >= 0x80 && d.rune < 0xA0)) {
      return Quote(rel);
    }
    rest.remove_prefix(d.width);
  }
  return std::string(rel);
}

}  // namespace

kiv::Result<Result> globTool(Executor&, const Context& ctx, const std::string& cwd,
                             std::string_view args, const OutputFunc&) {
  auto v = json::Parse(args);
  if (!v) return Fail(Wrap("glob args", v.error()));
  auto r = json::RecordReader::Of(*v);
  if (!r) return Fail(Wrap("glob args", r.error()));
  std::string pattern, path;
  int64_t max = 0;
  for (Status st :
       {r->String("pattern", pattern), r->String("path", path), r->Int("max_results", max)}) {
    if (!st) return Fail(Wrap("glob args", st.error()));
  }
  if (path.empty()) path.push_back('.');
  std::string named = resolveToolPath(ctx, cwd, path);
  const Reach reach = reachOf(ctx, cwd, "glob");
  std::string root;
  if (struct stat st; ::stat(named.c_str(), &st) == 0) {
    auto opened = openJudged(reach, named);
    if (!opened) return Fail(opened.error());
    root = opened->location;
  }
  std::unique_ptr<RE2> rx;
  if (!pattern.empty()) {
    auto text = globToRegexp(pattern);
    if (!text) {
      return Fail(WrapText(
          fmt::format("glob: invalid pattern {}: {}", Quote(pattern), text.error().message()),
          text.error()));
    }
    rx = std::make_unique<RE2>(*text, RE2::Quiet);
  }
  const bool base_only = pattern.find('/') == std::string::npos;
  const bool hidden_target = pattern.starts_with(".") || pattern.find("/.") != std::string::npos;
  const bool names_region = namesWorkspaceRegion(pattern);
  if (max <= 0) max = kDefaultGlobMax;

  std::string out;
  int64_t emitted = 0, total = 0;
  // Depth first, each directory's entries in byte order: a stack of directories with the
  // position reached in each.
  struct Level {
    std::string rel;  // relative to the root, "" for the root
    std::vector<Entry> entries;
    size_t next = 0;
    dev_t dev = 0;
  };
  std::vector<Level> stack;
  stack.emplace_back();
  if (root.empty() || !listDir(root, stack.back().entries, &stack.back().dev)) stack.clear();
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Entry& e = level.entries[level.next++];
    std::string rel = level.rel.empty() ? e.name : level.rel + "/" + e.name;
    if (e.dir) {
      if (e.name == ".kiv" && !names_region) continue;
      if (!hidden_target && skipDir(e.name)) continue;
      std::string at = JoinPath(root, rel);
      if (!walkMayTouch(reach, at, level.dev, e)) continue;
      Level sub{.rel = rel};
      if (listDir(at, sub.entries, &sub.dev)) stack.push_back(std::move(sub));
      continue;
    }
    // Neither the store (by any name) nor what lies in another session's tree is listed.
    if (!walkMayTouch(reach, JoinPath(root, rel), level.dev, e)) continue;
    if (rx && !RE2::FullMatch(globMatchable(base_only ? e.name : rel), *rx)) continue;
    ++total;
    if (emitted < max) {
      out += globShown(rel);
      out.push_back('\n');
      ++emitted;
    }
  }
  if (total == 0) return Result{.Output = "(no files match)"};
  if (!out.empty()) out.pop_back();
  if (emitted < total) out += fmt::format("\n…{} more", total - emitted);
  return Result{.Output = std::move(out)};
}

}  // namespace kiv::toolhost
