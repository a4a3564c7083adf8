// Question sampling (which anchors become answers, and the excerpt a question writer sees), the
// candidates of a past session's edits, and the leak check of written questions.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/format.h"
#include "healthsetup/healthsetup.h"
#include "kivlayout/layout.h"
#include "structreport/goparse.h"
#include "structreport/structreport.h"

namespace kiv::healthsetup {
namespace {

// Lines of an excerpt for a harvested candidate: a request names a task, not a whole file.
constexpr int64_t kHarvestContentLines = 40;

// An empty root leaves the path relative to the working directory, and a root ending in a slash
// gets no second one: "/" and "a.md" give "/a.md".
std::string underRoot(const std::string& root, const std::string& rel) {
  if (root.empty()) return rel;
  if (root.back() == '/') return root + rel;
  return root + "/" + rel;
}

// One final line feed ends the last line instead of starting another, so "a\nb\n" gives two lines.
// Empty text still gives one empty line, so the result is never an empty list.
std::vector<std::string> splitLines(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Returns one entry per anchor in anchor order, empty where no declaration has the name.
// candidatesFor pairs the two lists by index, so an anchor must never be skipped here.
std::vector<std::string> goExcerpts(const std::vector<std::string>& lines, const std::vector<anchors::Anchor>& anchors,
                                    int64_t limit, const structreport::GoFile& file) {
  struct Range {
    int start = 0, end = 0;
  };
  std::unordered_map<std::string, Range> ranges;
  for (const structreport::Decl& d : file.decls) {
    // Left out so that an import can neither supply nor replace the range of a declaration.
    if (d.kind == structreport::DeclKind::kImport) continue;
    // Starting at the doc comment, where there is one, puts it into the excerpt.
    Range r{d.doc_line > 0 ? d.doc_line : d.line, d.end_line};
    // A later declaration of the same name (two methods String) replaces the earlier one.
    for (const std::string& name : d.names) ranges[name] = r;
  }
  std::vector<std::string> out;
  out.reserve(anchors.size());
  for (const anchors::Anchor& a : anchors) {
    auto it = ranges.find(a.value);
    out.push_back(it == ranges.end() ? std::string() : excerpt(lines, it->second.start - 1, it->second.end, limit));
  }
  return out;
}

// Only spaces count, as YAML does not allow tabs for indentation.
size_t leadingSpaces(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

// One code point's Unicode lower case, appended; invalid UTF-8 becomes U+FFFD byte by byte.
void appendLower(std::string& out, std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune))));
    // Advancing by at least one byte guarantees that the loop ends whatever width the decoder
    // reports.
    s.remove_prefix(std::max<size_t>(d.width, 1));
  }
}

bool hasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace

// Callers may pass a range that overshoots the file. An empty range gives "", which candidatesFor
// reads as "no excerpt".
std::string excerpt(const std::vector<std::string>& lines, int64_t start, int64_t end, int64_t limit) {
  const int64_t n = static_cast<int64_t>(lines.size());
  end = std::min(end, n);
  start = std::max<int64_t>(start, 0);
  std::string out;
  if (start >= end) return out;
  int64_t take = end - start;
  int64_t cut = 0;
  // With 130 lines and a limit of 120, the first 120 are kept and the closing line says 10 more,
  // so the result can be one line longer than the limit.
  if (take > limit) {
    cut = take - limit;
    take = limit;
  }
  for (int64_t i = 0; i < take; ++i) {
    if (i > 0) out += "\n";
    out += lines[static_cast<size_t>(start + i)];
  }
  if (cut > 0) {
    // With a limit of 0 nothing precedes the note, so no blank first line is written.
    if (take > 0) out += "\n";
    out += fmt::format("\u2026 ({} more lines)", cut);
  }
  return out;
}

// Collects the headings once, then gives each anchor the text from its heading up to the next
// heading of whatever level. A parent section's excerpt therefore stops at its first subheading.
std::vector<std::string> headingExcerpts(const std::vector<std::string>& lines,
                                         const std::vector<anchors::Anchor>& anchors, int64_t limit) {
  struct At {
    std::string text;
    int64_t line = 0;
    int64_t idx = 0;
  };
  std::vector<At> heads;
  for (size_t i = 0; i < lines.size(); ++i) {
    anchors::Heading h = anchors::HeadingText(lines[i]);
    if (h.ok) heads.push_back({h.text, static_cast<int64_t>(i) + 1, static_cast<int64_t>(i)});
  }
  std::vector<std::string> out;
  out.reserve(anchors.size());
  for (const anchors::Anchor& a : anchors) {
    std::string text;
    for (size_t k = 0; k < heads.size(); ++k) {
      // The first heading with the text wins when a document repeats it.
      if (heads[k].text != a.value) continue;
      int64_t end = k + 1 < heads.size() ? heads[k + 1].idx : static_cast<int64_t>(lines.size());
      text = excerpt(lines, heads[k].idx, end, limit);
      break;
    }
    out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::string> yamlExcerpts(const std::vector<std::string>& lines,
                                      const std::vector<anchors::Anchor>& anchors, int64_t limit) {
  std::vector<std::string> out;
  out.reserve(anchors.size());
  for (const anchors::Anchor& a : anchors) {
    size_t dot = a.value.rfind('.');
    // The lines are searched for the last segment of the dotted path: "server.port" looks for
    // "port:". The colon keeps "port" from matching a line that starts with "ports:".
    const std::string key = (dot == std::string::npos ? a.value : a.value.substr(dot + 1)) + ":";
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
      const size_t indent = leadingSpaces(lines[i]);
      if (!std::string_view(lines[i]).substr(indent).starts_with(key)) continue;
      // The block takes in blank lines and lines indented deeper than the key. For a key at indent
      // 2, a line at indent 4 belongs to it and the next text at indent 2 ends it.
      size_t end = i + 1;
      while (end < lines.size() && (TrimSpace(lines[end]).empty() || leadingSpaces(lines[end]) > indent)) ++end;
      text = excerpt(lines, static_cast<int64_t>(i), static_cast<int64_t>(end), limit);
      break;
    }
    out.push_back(std::move(text));
  }
  return out;
}

// Fills in only the anchor and the excerpt; the callers set file, area, touches and question, and
// ID() is meaningful only after file is set.
Result<std::vector<Candidate>> candidatesFor(const std::string& root, const std::string& path, int64_t limit) {
  const std::string full = underRoot(root, path);
  auto anchors = anchors::Candidates(full);
  if (!anchors) return Fail(anchors.error());
  std::vector<Candidate> out;
  if (anchors->empty()) return out;
  auto text = structreport::ReadRegularFile(full, anchors::kMaxAnchorFileBytes);
  if (!text) return Fail(text.error());
  std::vector<std::string> lines = splitLines(*text);
  std::vector<std::string> excerpts;
  // The suffix is compared as written, and whatever is neither Go nor Markdown is treated as YAML.
  if (hasSuffix(path, ".go")) {
    auto file = structreport::ParseGo(*text);
    if (!file) return Fail(WrapText(full + ":" + file.error().message(), file.error()));
    excerpts = goExcerpts(lines, *anchors, limit, *file);
  } else if (hasSuffix(path, ".md") || hasSuffix(path, ".markdown")) {
    excerpts = headingExcerpts(lines, *anchors, limit);
  } else {
    excerpts = yamlExcerpts(lines, *anchors, limit);
  }
  for (size_t i = 0; i < anchors->size(); ++i) {
    // Dropping these here means that the positions Sample picks by count only anchors with
    // something to show.
    if (excerpts[i].empty()) continue;
    Candidate c;
    c.anchor = (*anchors)[i];
    c.content = std::move(excerpts[i]);
    out.push_back(std::move(c));
  }
  return out;
}

// The first pass takes each file's first candidate and the second pass its second, so an area
// spreads over its files before returning to one. With two per area, files A and B give A1 and B1;
// an area with A alone gives A1, then A2.
std::vector<Candidate> Sample(const std::string& root, const SurveyReport& report, SampleOptions opts) {
  if (opts.CandidatesPerArea < 1) opts.CandidatesPerArea = 2;
  if (opts.MaxCandidates < 1) opts.MaxCandidates = 36;
  if (opts.ContentLines < 1) opts.ContentLines = 120;
  std::vector<std::string> areas;
  areas.reserve(report.areas.size() + 1);
  for (const AreaStat& a : report.areas) areas.push_back(a.name);
  // The entry files come last, so they are the first to miss out: 18 areas yielding two each in
  // the first pass already fill the default 36.
  areas.emplace_back(kSessionEntry);

  std::map<std::string, int64_t> taken;
  std::set<std::string> seen;
  // Shared by all areas and both passes. A file that failed keeps its empty entry and is not tried
  // again.
  std::map<std::string, std::vector<Candidate>> cache;
  std::vector<Candidate> out;
  const auto full = [&] { return static_cast<int64_t>(out.size()) >= opts.MaxCandidates; };
  // Each area's file list is computed once; both passes walk the same list.
  std::map<std::string, std::vector<std::string>> files_of;
  for (size_t pass = 0; pass < 2; ++pass) {
    for (const std::string& area : areas) {
      if (full()) break;
      if (taken[area] >= opts.CandidatesPerArea) continue;
      auto [files, fresh] = files_of.try_emplace(area);
      if (fresh) files->second = report.filesInArea(area, entryFiles());
      for (const std::string& path : files->second) {
        if (full() || taken[area] >= opts.CandidatesPerArea) break;
        auto [cached, added] = cache.try_emplace(path);
        if (added) {
          auto got = candidatesFor(root, path, opts.ContentLines);
          // A file that cannot be read or parsed, or is gone from disk, offers nothing.
          if (got) cached->second = std::move(*got);
        }
        // The pass number is the index, so a file offers at most its first two candidates, even
        // when the limit per area is higher.
        if (cached->second.size() <= pass) continue;
        // A copy, since the cached one may serve another area and must not carry this one's name.
        Candidate c = cached->second[pass];
        c.area = area;
        c.file = path;
        auto t = report.file_touches.find(path);
        c.touches = t == report.file_touches.end() ? 0 : t->second;
        // ID() reads the file, so this must follow its assignment. A repeat is passed over without
        // using up the area's allowance.
        if (!seen.insert(c.ID()).second) continue;
        out.push_back(std::move(c));
        taken[area] += 1;
      }
    }
  }
  return out;
}

std::vector<Candidate> CandidatesFromEdits(const std::string& root, const std::string& request,
                                           const std::vector<std::string>& edited) {
  std::vector<Candidate> out;
  for (const std::string& raw : edited) {
    if (raw.empty() || raw.front() == '/') continue;
    const std::string path = kivlayout::CleanPath(raw);
    // The slash in the prefix keeps a name such as "..notes" from being refused as a path out of
    // the checkout.
    if (path == ".." || path.starts_with("../")) continue;
    auto got = candidatesFor(root, path, kHarvestContentLines);
    // One unreadable or anchorless file costs only its own candidates; the remaining edits are
    // still tried.
    if (!got || got->empty()) continue;
    for (size_t i = 0; i < got->size() && i < 2; ++i) {
      Candidate c = (*got)[i];
      c.file = path;
      c.question = request;
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Both sides of a leak comparison go through this, so "max_retry-count" meets "Max Retry Count".
// Words joined by capitals are not split: "MaxRetry" becomes "maxretry".
std::string foldIdentity(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendLower(out, s);
  for (char& c : out) {
    // Replacing single bytes is sound in UTF-8, where these two values never occur inside a longer
    // character.
    if (c == '_' || c == '-') c = ' ';
  }
  return out;
}

// Tests run from the anchor's value to the whole path to the base name, and the first hit gives
// the reason. They look for substrings, not whole words.
std::string LeakReason(std::string_view question, std::string_view file, const anchors::Anchor& anchor) {
  const std::string q = foldIdentity(question);
  std::vector<std::string_view> values = {anchor.value};
  if (anchor.kind == anchors::kYAMLPath) {
    if (size_t dot = anchor.value.rfind('.'); dot != std::string::npos) {
      values.push_back(std::string_view(anchor.value).substr(dot + 1));
    }
  }
  for (std::string_view v : values) {
    // An empty string is found in every text, so without this each question would count as a leak.
    if (v.empty()) continue;
    if (q.find(foldIdentity(v)) != std::string::npos) return "names its anchor " + Quote(v);
  }
  if (file.empty()) return "";
  if (q.find(foldIdentity(file)) != std::string::npos) return "names its file " + Quote(file);
  std::string_view base = file;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string base_name;
  if (base.empty()) {
    base_name = "/";
  } else {
    size_t slash = base.rfind('/');
    base_name = std::string(slash == std::string_view::npos ? base : base.substr(slash + 1));
  }
  // The extension stays in the comparison: for "docs/setup-guide.md" a question with "setup
  // guide.md" is caught, one with just "setup guide" is not. A base of "." is exempt because a
  // full stop would match it.
  if (base_name != "." && q.find(foldIdentity(base_name)) != std::string::npos) {
    return "names its file " + Quote(base_name);
  }
  return "";
}

// Each candidate lands in exactly one of the two lists, and both keep the input order.
LeakResult LeakFilter(const std::vector<Candidate>& candidates, const std::map<std::string, std::string>& questions) {
  LeakResult r;
  for (const Candidate& c : candidates) {
    const std::string id = c.ID();
    auto it = questions.find(id);
    // An entry in the map wins even when it is empty, so a blank answer drops the candidate
    // instead of falling back to the question it came with.
    const std::string& question = it != questions.end() ? it->second : c.question;
    if (question.empty()) {
      r.dropped.push_back({id, "no question arrived"});
      continue;
    }
    if (std::string why = LeakReason(question, c.file, c.anchor); !why.empty()) {
      r.dropped.push_back({id, std::move(why)});
      continue;
    }
    Candidate kept = c;
    kept.question = question;
    r.clean.push_back(std::move(kept));
  }
  return r;
}

}  // namespace kiv::healthsetup
