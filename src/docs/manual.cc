/*
 * Loads the embedded Markdown manual and finds the passage a query asks for. ChaptersFrom reads
 * the index page, follows its contents lines and loads a page for each, in that order.
 * ManualSection tries a number, a chapter name, headings and at last body text, and stops at the
 * first that answers; for headings and bodies it works on the nested sections cut by manualPieces.
 * In those two steps the glossary is searched only after the other chapters, and a glossary entry
 * leads to a chapter it names where possible.
 */
#include "docs/manual.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>

#include <fmt/core.h>
#include <re2/re2.h>

#include "base/format.h"

namespace kiv::docs {

// The embedded "user/" files (generated at build time).
std::span<const EmbeddedFile> EmbeddedUserFiles();

namespace {

// One section of a chapter. Its text runs from the heading line, whose index is start, to the next
// heading of the same or a shallower level, so it includes its subsections.
struct Piece {
  int level = 0;
  std::string title;
  size_t start = 0;
  std::string text;
};

// Returns at least one line: "" gives one empty line, and "a\n" gives "a" and "". The views point
// into s.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find('\n', i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Result<Chapter> page(std::span<const EmbeddedFile> files, std::string_view file, int num, std::string summary) {
  std::string want = "user/" + std::string(file);
  const EmbeddedFile* found = nullptr;
  for (const auto& f : files)
    if (f.name == want) found = &f;
  // A listed page that is not embedded fails the whole load; the chapter is not skipped.
  if (found == nullptr) {
    return Fail(Errorf("the manual's contents list {}, which is not in docs/user/: open {}: file does not exist", file,
                       want));
  }
  Chapter c;
  c.Num = num;
  c.Name = std::string(file.ends_with(".md") ? file.substr(0, file.size() - 3) : file);
  c.Summary = std::move(summary);
  c.Text = std::string(found->data);
  c.Title = c.Name;
  for (auto line : splitLines(c.Text)) {
    // The blank after "#" keeps deeper headings out, since "## " has a second "#" there.
    if (line.starts_with("# ")) {
      c.Title = std::string(TrimSpace(line.substr(2)));
      break;
    }
  }
  return c;
}

int headingLevel(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  // "## Setup" gives 2, while "##Setup" and a bare "##" give 0 and count as plain text.
  if (n == 0 || n >= line.size() || line[n] != ' ') return 0;
  return static_cast<int>(n);
}

std::vector<Piece> manualPieces(std::string_view text) {
  auto lines = splitLines(text);
  std::vector<Piece> out;
  // Holds indexes and not pointers, because out may move its elements as it grows. Levels rise
  // strictly from bottom to top.
  std::vector<size_t> open;  // indexes into out
  auto close = [&](size_t idx, size_t end) {
    std::string t;
    for (size_t i = out[idx].start; i < end; ++i) {
      if (i > out[idx].start) t += '\n';
      t += lines[i];
    }
    out[idx].text = t + "\n";
  };
  bool fenced = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A line starting with "#" inside a code fence, such as a shell comment, must not open a
    // section.
    if (lines[i].starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    int level = headingLevel(lines[i]);
    if (level == 0) continue;
    // A new heading ends the open sections that are as deep or deeper. With levels 1, 2 and 3
    // open, a level 2 heading closes the 3 and the 2, and the 1 goes on.
    while (!open.empty() && out[open.back()].level >= level) {
      close(open.back(), i);
      open.pop_back();
    }
    Piece p;
    p.level = level;
    p.title = std::string(TrimSpace(lines[i].substr(static_cast<size_t>(level) + 1)));
    p.start = i;
    out.push_back(std::move(p));
    open.push_back(out.size() - 1);
  }
  // Sections still open at the end of the text run to its last line.
  while (!open.empty()) {
    close(open.back(), lines.size());
    open.pop_back();
  }
  return out;
}

// A decimal integer with an optional sign.
bool parseInt(std::string_view s, long long* v) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  // Parsing stops at the first character that is no digit, so "3rd" leaves a rest and is looked up
  // as words.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  if (ec == std::errc::result_out_of_range && p == s.data() + s.size()) {
    *v = -1;  // a whole number beyond range names no chapter
    return true;
  }
  return ec == std::errc() && p == s.data() + s.size();
}

// The chapter that ends up holding every word nothing else defines.
constexpr std::string_view kGlossary = "glossary";

// What a glossary entry points at: the text after its last "See " up to the full stop ("Tool
// hosts", "The server and Clients"), lower-cased, line ends as blanks.
std::string seeText(std::string_view entry) {
  const size_t at = entry.rfind("See ");
  if (at == std::string_view::npos) return "";
  std::string_view rest = entry.substr(at + 4);
  if (auto end = rest.find(". "); end != std::string_view::npos) rest = rest.substr(0, end);
  // Runs on what the first cut left, so the earlier of the two sentence ends counts. "See Tool
  // hosts.\n" gives "tool hosts".
  if (auto end = rest.find(".\n"); end != std::string_view::npos) rest = rest.substr(0, end);
  std::string text = lower(rest);
  // A chapter title wrapped over two lines can then still be found as one string.
  for (char& ch : text) {
    if (ch == '\n') ch = ' ';
  }
  return text;
}

}  // namespace

Result<std::vector<Chapter>> ChaptersFrom(std::span<const EmbeddedFile> files) {
  // "N. `kiv-agent manual <name>` — <summary>": the command a reader types names the chapter.
  static const RE2 contents_line(R"(^\s*(\d+)\.\s+`kiv-agent manual ([a-z0-9-]+)`\s+—\s+(.+)$)");
  std::vector<Chapter> out;
  auto index = page(files, "manual.md", 0, "");
  if (!index) return Fail(index.error());
  out.push_back(std::move(*index));
  // Starting with the index's own name makes a contents line that lists it fail as a repeat.
  std::set<std::string> seen = {"manual"};
  int next = 1;
  for (auto line : splitLines(out[0].Text)) {
    std::string name, summary;
    if (!RE2::FullMatch(line, contents_line, static_cast<void*>(nullptr), &name, &summary)) continue;
    if (seen.contains(name)) return Fail(Errorf("docs/user/manual.md lists {}.md twice", name));
    seen.insert(name);
    // Chapters are numbered by their position in the list; the number printed in the contents line
    // is matched but not used.
    auto c = page(files, name + ".md", next++, std::string(TrimSpace(summary)));
    if (!c) return Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

Result<std::vector<Chapter>> Chapters() { return ChaptersFrom(EmbeddedUserFiles()); }

std::string Manual() {
  auto chapters = Chapters();
  if (!chapters) return "kiv-agent manual: " + chapters.error().message() + "\n";
  std::string out;
  for (size_t i = 0; i < chapters->size(); ++i) {
    if (i > 0) out += "\n";
    out += (*chapters)[i].Text;
  }
  return out;
}

SectionMatch ManualSection(const std::vector<Chapter>& chapters, std::string_view arg) {
  // The sign takes more than one byte in UTF-8, hence the size of the literal. Trimming comes
  // after it, so "§ 3" works like "3".
  if (arg.starts_with("§")) arg.remove_prefix(std::string_view("§").size());
  arg = TrimSpace(arg);
  long long num = 0;
  // A number is final: when no chapter has it, the answer is not found, and the digits are not
  // searched as words.
  if (parseInt(arg, &num)) {
    for (const auto& c : chapters)
      if (c.Num == num) return {c.Text, true};
    return {};
  }
  std::string query = lower(arg);
  for (const auto& c : chapters)
    if (c.Name == query) return {c.Text, true};

  // Runs parallel to chapters: pieces[i] belongs to chapters[i]. The pointers used below point
  // into it, so it must not change from here on.
  std::vector<std::vector<Piece>> pieces;
  pieces.reserve(chapters.size());
  for (const auto& c : chapters) pieces.push_back(manualPieces(c.Text));
  // The heading that holds the words, a heading that begins with them first, then the shallower.
  auto bestHeading = [&](bool glossary) -> const Piece* {
    const Piece* best = nullptr;
    bool best_prefix = false;
    for (size_t i = 0; i < chapters.size(); ++i) {
      if ((chapters[i].Name == kGlossary) != glossary) continue;
      for (const auto& p : pieces[i]) {
        std::string t = lower(p.title);
        if (t.find(query) == std::string::npos) continue;
        bool prefix = t.starts_with(query);
        // For "tool", a level 3 "Tool hosts" beats a level 1 "The tool". The comparison of levels
        // is strict, so the first of two equals stays.
        if (best == nullptr || (prefix && !best_prefix) || (prefix == best_prefix && p.level < best->level)) {
          best = &p;
          best_prefix = prefix;
        }
      }
    }
    return best;
  };
  // The smallest section of the chapters picked whose text holds the words.
  auto smallestBody = [&](const std::function<bool(const Chapter&)>& pick) -> const Piece* {
    const Piece* smallest = nullptr;
    for (size_t i = 0; i < chapters.size(); ++i) {
      if (!pick(chapters[i])) continue;
      for (const auto& p : pieces[i]) {
        if (lower(p.text).find(query) == std::string::npos) continue;
        // An outer section contains the text of its inner ones, so the smallest match is the
        // closest around the words. On equal size the earlier one stays.
        if (smallest == nullptr || p.text.size() < smallest->text.size()) smallest = &p;
      }
    }
    return smallest;
  };
  // A chapter's section comes before the glossary's entry: the glossary only points at it.
  if (const Piece* best = bestHeading(false)) return {best->text, true};
  if (const Piece* entry = bestHeading(true)) {
    // The chapters it names, in the order it names them.
    const std::string see = seeText(entry->text);
    std::vector<std::pair<size_t, const Chapter*>> named;
    for (const auto& c : chapters) {
      if (c.Name == kGlossary || c.Title.empty()) continue;
      if (auto at = see.find(lower(c.Title)); at != std::string::npos) named.emplace_back(at, &c);
    }
    std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [at, chapter] : named) {
      // Compares addresses, which works because smallestBody walks the same vector that named
      // points into.
      const Piece* in_chapter = smallestBody([chapter](const Chapter& c) { return &c == chapter; });
      if (in_chapter != nullptr) return {in_chapter->text, true};
    }
    // Reached when the entry names no chapter, or when no section of the named ones holds the
    // words.
    return {entry->text, true};
  }
  if (const Piece* p = smallestBody([](const Chapter& c) { return c.Name != kGlossary; })) return {p->text, true};
  // Can only find something in the glossary now, as the search before it covered the other
  // chapters.
  if (const Piece* p = smallestBody([](const Chapter&) { return true; })) return {p->text, true};
  return {};
}

std::string ChapterList(const std::vector<Chapter>& chapters) {
  std::string out;
  // Starts at 1 to leave out the index.
  for (size_t i = 1; i < chapters.size(); ++i) {
    const auto& c = chapters[i];
    out += fmt::format("  {:>2}  {:<18} {}\n", c.Num, c.Name, c.Summary);
  }
  return out;
}

}  // namespace kiv::docs
