/*
 * Measures the Go files under a root directory and prints the figures as JSON for the structreport
 * command. RunStructReport parses the flags and calls Measure, which calls Scan and then adds the
 * sizes of two documents. Scan gets its paths from GoFiles, reads and parses the files one by one,
 * and gathers counts in one Package per directory before summing them into the report's total.
 * Test files add only line and comment counts; the size limits on files, functions and doc
 * comments apply to the others. The first error stops the run, so a report is complete or not
 * printed at all.
 */
#include "structreport/structreport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ostream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/flags.h"
#include "base/jsonrecord.h"
#include "base/osfile.h"
#include "base/paths.h"
#include "base/process.h"
#include "structreport/goparse.h"

namespace kiv::structreport {
namespace {

constexpr const char* kUsage =
    "Usage: kiv-agent structreport [-totals] [-checkout <dir>]\n"
    "\n"
    "Measure the tree's structural report. Without -totals the whole report is\n"
    "printed as one JSON object; with -totals only the four named totals, in the\n"
    "metrics contract's shape — the shape a project's health config lists this\n"
    "command under.\n";

// A file list from git larger than this is not a checkout anyone measures.
constexpr size_t kMaxGitOutput = 256u << 20;

// "op path: reason", with the errno kept as the error's payload.
Error osError(std::string_view op, std::string_view path, int err) {
  return process::OsError(fmt::format("{} {}", op, path), err);
}

// Text after the last slash: "a/b.go" gives "b.go", a path without a slash comes back whole, and
// "a/" gives an empty name.
std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// `git -C root ls-files -z -- *.go`; nullopt when git fails for any reason (no repository, no
// git). Its standard error is dropped: the walk answers instead.
std::optional<std::string> gitLsFiles(const std::string& root) {
  // With -z the names end in NUL and are not quoted, so GoFiles can split them without unescaping.
  // With -C the paths come out relative to root, the same form walkGoFiles produces.
  process::Spec spec{.program = "git", .args = {"-C", root, "ls-files", "-z", "--", "*.go"}};
  std::string text;
  bool too_big = false;
  auto run = process::Run(Context::Background(), spec,
                          {.on_output = [&](process::Stream s, std::string_view bytes) {
                            if (s != process::Stream::kStdout || too_big) return;
                            // Tested before the append, so text never grows past the cap. Once
                            // too_big is set, later chunks are dropped and the whole listing is
                            // discarded below rather than used in part.
                            if (text.size() + bytes.size() > kMaxGitOutput) {
                              too_big = true;
                              return;
                            }
                            text.append(bytes);
                          }});
  if (!run || !run->status.Success() || too_big) return std::nullopt;
  return text;
}

// The walk used without git: lexical order, hidden and vendor directories skipped, links not
// followed into directories.
Status walkGoFiles(const std::string& root, std::vector<std::string>& files) {
  // The "." exception lets a root given as "." be walked; without it the leading dot would make it
  // count as hidden.
  auto skipDir = [](std::string_view name) { return (name.starts_with(".") && name != ".") || name == "vendor"; };
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return Fail(osError("lstat", root, errno));
  if (!S_ISDIR(st.st_mode)) {
    if (std::string_view(baseName(root)).ends_with(".go")) files.push_back(".");
    return Ok();
  }
  // The rule covers the root too: a root directory itself named "vendor" or ".x" gives an empty
  // list and no error.
  if (skipDir(baseName(root))) return Ok();
  std::vector<std::string> stack = {""};  // directories still to read, relative to root
  while (!stack.empty()) {
    std::string rel = std::move(stack.back());
    stack.pop_back();
    std::string dir = rel.empty() ? root : JoinPath(root, rel);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return Fail(osError("open", dir, errno));
    std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
    // readdir returns null both at the end of the directory and on failure, and only errno tells
    // them apart. It is cleared here and again after each entry kept, because the work in between
    // may set it.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems do not fill in d_type, so the entry's kind has to be asked for
      // separately.
      if (e->d_type == DT_UNKNOWN) {
        struct stat es;
        std::string p = JoinPath(dir, name);
        if (::lstat(p.c_str(), &es) != 0) {
          // Saved before closedir, which may overwrite errno.
          int err = errno;
          ::closedir(d);
          return Fail(osError("lstat", p, err));
        }
        is_dir = S_ISDIR(es.st_mode);
      }
      entries.emplace_back(std::string(name), is_dir);
      errno = 0;
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return Fail(osError("readdirent", dir, err));
    std::sort(entries.begin(), entries.end());
    // Pushed in reverse so that directories are read in lexical order.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      std::string path = rel.empty() ? it->first : rel + "/" + it->first;
      if (it->second) {
        if (!skipDir(it->first)) stack.push_back(std::move(path));
      } else if (std::string_view(it->first).ends_with(".go")) {
        // Files of one directory are appended last name first, because of the reversed loop;
        // GoFiles sorts the whole list afterwards.
        files.push_back(std::move(path));
      }
    }
  }
  return Ok();
}

// Per line (1-based), the comment group ending on it, or -1; a later group replaces an earlier.
std::vector<int> groupEnds(const GoFile& f, int64_t lines) {
  // Slot 0 is unused, since lines count from 1, and there is one spare slot past the last line.
  std::vector<int> ends(static_cast<size_t>(lines) + 2, -1);
  for (size_t i = 0; i < f.comments.size(); ++i) {
    size_t line = static_cast<size_t>(f.comments[i].end_line);
    if (line < ends.size()) ends[line] = static_cast<int>(i);
  }
  return ends;
}

// Per line (1-based), whether it holds nothing but comment and white space.
std::vector<bool> blankLines(std::string_view src, const GoFile& f, int64_t lines) {
  // Lines start out blank and are cleared by the first byte that is neither comment nor white
  // space, so empty lines count as blank too.
  std::vector<bool> blank(static_cast<size_t>(lines) + 2, true);
  // Groups are in source order, so g only moves forward and one pass over the bytes is enough.
  // Line breaks are handled before the group test because those inside a block comment must
  // advance the line number as well.
  size_t g = 0;  // the next group that may cover a byte
  size_t line = 1;
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (c == '\n') {
      ++line;
      continue;
    }
    while (g < f.comments.size() && f.comments[g].end <= i) ++g;
    bool in_comment = g < f.comments.size() && f.comments[g].start <= i;
    if (in_comment) continue;
    if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r') continue;
    if (line < blank.size()) blank[line] = false;
  }
  return blank;
}

// Counts the lines a group spans, including empty lines inside a block comment. A comment trailing
// code counts its line here although that line also holds code.
int64_t commentLines(const GoFile& f) {
  int64_t n = 0;
  for (const CommentGroup& g : f.comments) n += g.Lines();
  return n;
}

void scanDecls(std::string_view src, const GoFile& f, int64_t lines, Package& pkg) {
  if (lines > 1000) ++pkg.files_over_1000;
  std::vector<int> ends = groupEnds(f, lines);
  std::vector<bool> blank = blankLines(src, f, lines);
  auto isBlank = [&](int line) { return static_cast<size_t>(line) < blank.size() && blank[static_cast<size_t>(line)]; };
  for (const Decl& d : f.decls) {
    if (d.kind != DeclKind::kFunc) continue;
    for (int line = d.line - 1; line > 0;) {
      int g = static_cast<size_t>(line) < ends.size() ? ends[static_cast<size_t>(line)] : -1;
      // A line with code ends the walk, so a comment trailing code on that line is not taken for a
      // function's comment.
      if (!isBlank(line)) break;
      if (g >= 0) {
        const CommentGroup& group = f.comments[static_cast<size_t>(g)];
        if (group.Lines() > 6) ++pkg.doc_comments_over_6;
        line = group.start_line - 1;
      } else {
        --line;
      }
    }
    if (d.has_body) {
      int64_t length = d.body_end_line - d.line + 1;
      if (length > 80) ++pkg.funcs_over_80;
      pkg.longest_func = std::max(pkg.longest_func, length);
    }
  }
}

void finalize(Package& p) {
  int64_t n = p.source_lines + p.test_lines;
  if (n > 0) {
    double share = static_cast<double>(p.comment_lines) / static_cast<double>(n);
    // Rounds to one decimal: 1 comment line in 3 gives 333.3, rounded to 333, then 33.3. With no
    // lines at all the field keeps its initial value, which avoids dividing by zero.
    p.comment_pct = std::round(share * 1000) / 10;
  }
}

// A missing file is an error, not a size of 0, and makes Measure fail.
Result<int64_t> docBytes(const std::string& root, std::string_view rel) {
  std::string path = JoinPath(root, rel);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(Wrap(fmt::format("reading {}", rel), osError("stat", path, errno)));
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  struct stat st;
  auto f = osfile::OpenRegular(path, &st);
  if (!f) {
    if (f.error().NotRegular()) return Fail(Errorf("{}: not a regular file", path));
    return Fail(osError(f.error().call, path, f.error().err));
  }
  // An early refusal that can name the size, before any memory is reserved for it.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    return Fail(Errorf("{}: file of {} bytes is larger than the {} bytes this reader accepts", path, st.st_size,
                       max_bytes));
  }
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  // Asks for one byte more than allowed, so a file of exactly max_bytes passes while one that grew
  // after the stat is still caught below.
  if (auto r = osfile::ReadUpTo(f->get(), max_bytes + 1, data); !r) return Fail(osError("read", path, r.error()));
  if (data.size() > max_bytes) {
    return Fail(Errorf("{}: file is larger than the {} bytes this reader accepts", path, max_bytes));
  }
  return data;
}

// A last line without a line break counts: "a\nb" and "a\nb\n" both give 2, and empty text gives
// 0.
int64_t CountLines(std::string_view text) {
  int64_t n = std::count(text.begin(), text.end(), '\n');
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

const json::Fields<Package>& PackageFields() {
  static const json::Fields<Package> fields{
      {"name", &Package::name},
      {"source_lines", &Package::source_lines},
      {"test_lines", &Package::test_lines},
      {"comment_lines", &Package::comment_lines},
      {"comment_pct", &Package::comment_pct},
      {"doc_comments_over_6", &Package::doc_comments_over_6},
      {"files_over_1000", &Package::files_over_1000},
      {"funcs_over_80", &Package::funcs_over_80},
      {"longest_func", &Package::longest_func},
  };
  return fields;
}

// The total and the package entries share PackageFields, so a field added there affects both.
const json::Fields<Report>& ReportFields() {
  static const json::Fields<Report> fields{
      json::Field<Report>::Inline(&Report::total, PackageFields()),
      {"docs_index_bytes", &Report::docs_index_bytes},
      {"agents_md_bytes", &Report::agents_md_bytes},
      {"packages", &Report::packages, PackageFields()},
  };
  return fields;
}

json::Value ToJSON(const Package& p) { return PackageFields().Write(p); }

json::Value ToJSON(const Report& r) { return ReportFields().Write(r); }

// The limits in these names are only text; the comparisons are in scanDecls, and the two must be
// changed together.
std::map<std::string, int64_t> Totals(const Report& r) {
  return {
      {"doc comments > 6 lines", r.total.doc_comments_over_6},
      {"files > 1,000 lines", r.total.files_over_1000},
      {"funcs > 80 lines", r.total.funcs_over_80},
      {"docs/index.md bytes", r.docs_index_bytes},
  };
}

Result<std::vector<std::string>> GoFiles(const std::string& root) {
  std::vector<std::string> files;
  // An empty listing from a successful git run is still an answer: the result is then empty and
  // the directory walk is not tried.
  if (std::optional<std::string> listed = gitLsFiles(root)) {
    std::string_view rest = *listed;
    while (!rest.empty()) {
      size_t nul = rest.find('\0');
      std::string_view entry = rest.substr(0, nul);
      if (!entry.empty() && entry.ends_with(".go")) files.emplace_back(entry);
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  } else if (auto st = walkGoFiles(root, files); !st) {
    return Fail(WrapText(fmt::format("walking {}: {}", root, st.error().message()), st.error()));
  }
  // Gives the same byte order whichever source supplied the names, so which file's error is
  // reported first does not depend on the source.
  std::sort(files.begin(), files.end());
  return files;
}

Result<Report> Scan(const std::string& root) {
  auto files = GoFiles(root);
  if (!files) return Fail(files.error());
  std::map<std::string, Package> packages;
  for (const std::string& rel : *files) {
    auto src = ReadRegularFile(JoinPath(root, rel), kMaxGoSourceBytes);
    if (!src) return Fail(Wrap(fmt::format("reading {}", rel), src.error()));
    bool test = rel.ends_with("_test.go");
    size_t slash = rel.rfind('/');
    // A package here is a directory: "a/b/c.go" belongs to "a/b", and "main.go" to "(root)".
    std::string dir = slash == std::string::npos ? "(root)" : rel.substr(0, slash);
    Package& pkg = packages[dir];
    pkg.name = dir;
    int64_t lines = CountLines(*src);
    (test ? pkg.test_lines : pkg.source_lines) += lines;
    auto parsed = ParseGo(*src);
    if (!parsed) return Fail(Wrap(fmt::format("parsing {}", rel), parsed.error()));
    pkg.comment_lines += commentLines(*parsed);
    if (!test) scanDecls(*src, *parsed, lines, pkg);
  }
  Report report;
  report.total.name = "(total)";
  // The map yields packages sorted by name, which fixes their order in the report.
  for (auto& [name, pkg] : packages) {
    finalize(pkg);
    Package& t = report.total;
    t.source_lines += pkg.source_lines;
    t.test_lines += pkg.test_lines;
    t.comment_lines += pkg.comment_lines;
    t.doc_comments_over_6 += pkg.doc_comments_over_6;
    t.files_over_1000 += pkg.files_over_1000;
    t.funcs_over_80 += pkg.funcs_over_80;
    t.longest_func = std::max(t.longest_func, pkg.longest_func);
    // Must stay last in the loop, since pkg is moved from here.
    report.packages.push_back(std::move(pkg));
  }
  // The total's percentage comes from the summed lines, not from averaging packages: 10 comment
  // lines in 100 and 0 in 900 give 1.0, not 5.0.
  finalize(report.total);
  return report;
}

Result<Report> Measure(const std::string& root) {
  auto report = Scan(root);
  if (!report) return report;
  auto docs = docBytes(root, "docs/index.md");
  if (!docs) return Fail(docs.error());
  auto agents = docBytes(root, "AGENTS.md");
  if (!agents) return Fail(agents.error());
  report->docs_index_bytes = *docs;
  report->agents_md_bytes = *agents;
  return report;
}

// Returns 0 on success and 1 when measuring or writing fails; for bad flags the result is whatever
// flags::ParseFailed returns.
int RunStructReport(const Context&, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  flags::FlagSet fs("structreport");
  bool totals = false;
  std::string checkout;
  fs.Bool("totals", &totals, false,
          "print only the four named totals, as one JSON object of {\"name\": number} — the metrics contract's "
          "shape");
  fs.String("checkout", &checkout, "", "the tree to measure (default: the current directory)");
  if (auto st = fs.Parse(args); !st) return flags::ParseFailed(st.error(), kUsage, out, err);
  auto fail = [&](const Error& e) {
    err << "kiv-agent: structreport: " << e.message() << "\n" << std::flush;
    return 1;
  };
  std::string root = checkout;
  if (root.empty()) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return fail(osError("getwd", ".", errno));
    root = buf;
  }
  auto report = Measure(root);
  if (!report) return fail(report.error());
  std::string text;
  if (totals) {
    json::Sorted t = json::Sorted::object();
    for (const auto& [name, value] : Totals(*report)) t[name] = value;
    text = json::EncodeIndent(t);
  } else {
    text = json::EncodeIndent(ToJSON(*report));
  }
  out << text << "\n" << std::flush;
  // The flush just before makes a failed write show in the stream's state, so a full disk or
  // closed pipe does not end in exit code 0.
  if (!out) return fail(Error("writing the report: standard output failed"));
  return 0;
}

}  // namespace kiv::structreport
