// Without the kernel's Landlock the words of a call are all that is judged: every word of a
// `shell` command and of a `git` call's arguments is taken as a path (as written, from the
// working directory, from the home directory for `~` and `$HOME`, a pattern by what it matches,
// and where the kernel takes it, /proc/<pid>/fd, cwd and root links followed) and refused when
// it reaches what the file tools refuse: the agent's store, its per-user directory, another
// session's tree or scratch directory. A path the command computes (a variable set from
// elsewhere, a command's output, a program that opens files of its own choosing) is not seen.
#include <glob.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/landlock.h"
#include "toolhost/core/internal.h"

namespace kiv::toolhost {

namespace {

// The most words of one call that are resolved, and the most paths one pattern adds.
constexpr size_t kMostJudgedWords = 10000;
constexpr size_t kMostPatternPaths = 1000;

std::string joinUnder(std::string_view dir, std::string_view rest) {
  std::string out(dir);
  if (rest.empty()) return out;
  if (out.empty() || out.back() != '/') out.push_back('/');
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  out.append(rest);
  return out;
}

// The words of text, split where a command line ends a word.
void addWords(std::string_view text, std::vector<std::string>& out) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isCommandDelim(text[i])) ++i;
    size_t end = i;
    while (end < text.size() && !isCommandDelim(text[end])) ++end;
    if (end > i) out.emplace_back(text.substr(i, end - i));
    i = end;
  }
}

// text without its quotes and with $HOME and ${HOME} spelled out: how the shell reads a path
// written "$HOME"/.kiv-agent or '/ro'ot.
std::string unquoted(std::string_view text, const std::string& home) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"' || c == '\'' || (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n')) continue;
    if (c == '$' && !home.empty()) {
      std::string_view rest = text.substr(i);
      if (rest.starts_with("${HOME}")) {
        out += home;
        i += 6;
        continue;
      }
      if (rest.starts_with("$HOME") && (rest.size() == 5 || !(std::isalnum(static_cast<unsigned char>(rest[5])) ||
                                                              rest[5] == '_'))) {
        out += home;
        i += 4;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h && *h ? std::string(h) : std::string();
}

// The path a word names from cwd.
std::string wordPath(const std::string& word, const std::string& cwd, const std::string& home) {
  if (word[0] == '/') return word;
  if ((word == "~" || word.starts_with("~/")) && !home.empty()) return joinUnder(home, word.substr(1));
  return joinUnder(cwd, word);
}

}  // namespace

std::string unconfinedWordsRefusal(const Context& ctx, const std::string& cwd, std::string_view name,
                                   std::string_view args) {
  if (landlock::Abi() >= 1) return {};
  if (name != "shell" && name != "git") return {};
  auto v = json::Parse(args);
  if (!v || !v->is_object()) return {};
  const std::string home = homeDir();
  std::vector<std::string> words;
  if (name == "shell") {
    auto r = json::RecordReader::Of(*v);
    std::string cmd;
    if (!r || !r->String("cmd", cmd) || cmd.empty()) return {};
    addWords(cmd, words);
    addWords(unquoted(cmd, home), words);
  } else {
    auto it = v->find("args");
    auto argv = gitArgs(it == v->end() ? std::string() : json::Encode(*it));
    if (!argv) return {};
    for (const auto& a : *argv) {
      words.push_back(a);
      addWords(a, words);
      // An option with its value attached (-C<dir>, -O<file>).
      if (a.size() > 2 && a[0] == '-' && a[1] != '-') words.push_back(a.substr(2));
    }
  }
  const Reach reach = reachOf(ctx, cwd, name);
  const std::string user_dir = reach.user_dir.empty() ? kernelPlace(joinUnder(home, ".kiv-agent")) : reach.user_dir;
  auto judge = [&](const std::string& path) -> std::string {
    const std::string place = kernelPlace(path);
    struct stat st;
    const bool exists = ::stat(place.c_str(), &st) == 0;
    if (std::string refusal = reachRefusal(reach, place, exists ? &st : nullptr, true); !refusal.empty()) {
      return refusal;
    }
    if (!home.empty() && !user_dir.empty() && PathWithin(place, user_dir) &&
        !(!reach.own_scratch_real.empty() && PathWithin(place, reach.own_scratch_real)) &&
        !PathWithin(reach.real_cwd, user_dir)) {
      return fmt::format(
          "Refused: {} names {}, inside the agent's per-user directory {}. It holds the store, the host's "
          "skills and the jobs' spool, which no session's command reads or changes; this host runs commands "
          "without the kernel's Landlock, so the words of a call are judged instead.",
          name, place, user_dir);
    }
    return {};
  };
  size_t judged = 0;
  for (const auto& word : words) {
    if (word.empty() || ++judged > kMostJudgedWords) break;
    const std::string path = wordPath(word, reach.cwd, home);
    if (std::string refusal = judge(path); !refusal.empty()) return refusal;
    if (word.find_first_of("*?[") == std::string::npos) continue;
    glob_t g{};
    if (::glob(path.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc && i < kMostPatternPaths; ++i) {
        if (std::string refusal = judge(g.gl_pathv[i]); !refusal.empty()) {
          ::globfree(&g);
          return refusal;
        }
      }
    }
    ::globfree(&g);
  }
  return {};
}

}  // namespace kiv::toolhost
