// The pilot's survival rule and spend over navbench run records, and the size totals of a
// checkout that has no language analyser.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "healthsetup/healthsetup.h"

namespace kiv::healthsetup {

// Tokens add up over all outcomes, failed ones too. The degenerate test comes first, so such an
// outcome never counts as correct even if it is marked ok.
Survival survivalOf(const std::string& id, const std::vector<codehealth::Outcome>& outcomes) {
  Survival s;
  s.id = id;
  for (const codehealth::Outcome& o : outcomes) {
    s.tokens += o.input_tokens;
    if (codehealth::Degenerate(o)) {
      s.degener += 1;
    } else if (o.ok) {
      s.correct += 1;
      // Counted only among correct outcomes, so quiet never exceeds correct.
      if (o.tool_calls <= 1) s.quiet += 1;
    }
  }
  const int64_t n = static_cast<int64_t>(outcomes.size());
  // Without outcomes the question is not kept and has no reason. Select cannot cause this, as an
  // id enters its map together with an outcome.
  if (n == 0) return s;
  if (s.correct == 0) {
    s.why = fmt::format("answered 0/{} \u2014 unanswerable", n);
  } else if (s.correct == n && s.quiet == n) {
    // The 1 printed here repeats the tool call threshold used in the loop above; the two must
    // change together.
    s.why = fmt::format("answered {}/{} with at most {} tool call(s) \u2014 no navigation needed", s.correct, n, 1);
  } else {
    // Of three outcomes, one correct is enough to stay, and so are three correct with two quiet;
    // three correct and all quiet is dropped.
    s.keep = true;
  }
  return s;
}

Selection Select(const std::vector<codehealth::Run>& runs) {
  // std::map orders the ids in byte order; each id's list keeps the run order.
  std::map<std::string, std::vector<codehealth::Outcome>> by_id;
  for (const codehealth::Run& r : runs) {
    for (const codehealth::Outcome& o : r.outcomes) {
      // An outcome without an id cannot be judged as a question, though SpendOf still counts its
      // tokens.
      if (o.id.empty()) continue;
      by_id[o.id].push_back(o);
    }
  }
  Selection sel;
  for (const auto& [id, outcomes] : by_id) {
    Survival s = survivalOf(id, outcomes);
    (s.keep ? sel.kept : sel.dropped).push_back(std::move(s));
  }
  return sel;
}

Spend SpendOf(const std::vector<codehealth::Run>& runs) {
  Spend s;
  s.runs = static_cast<int64_t>(runs.size());
  // A set, because the same question normally recurs in several runs and must count once.
  std::set<std::string> ids;
  for (const codehealth::Run& r : runs) {
    for (const codehealth::Outcome& o : r.outcomes) {
      s.input_tokens += o.input_tokens;
      if (!o.id.empty()) ids.insert(o.id);
    }
  }
  s.questions = static_cast<int64_t>(ids.size());
  if (s.runs > 0) {
    s.per_run = s.input_tokens / s.runs;
    // Compares totals because the division above rounds down: 600001 tokens over 3 runs show
    // 200000 per run, yet exceed 600000 and are over the ceiling.
    s.over_ceiling = s.input_tokens > s.runs * kRunTokenCeiling;
  }
  if (s.questions > 0) s.per_question = s.input_tokens / s.questions;
  return s;
}

std::string entryName(std::string_view file) {
  std::string out;
  out.reserve(file.size() + 6);
  for (char c : file) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c == '.' ? '_' : c;
  }
  return out + "_bytes";
}

Result<std::map<std::string, int64_t>> Totals(const std::string& root) {
  std::map<std::string, int64_t> totals;
  for (const std::string& name : entryFiles()) {
    struct stat st;
    const std::string path = root.ends_with('/') ? root + name : root + "/" + name;
    // stat follows links, so a linked entry file counts with its target's size, while the walk
    // below passes links over. A missing file gets no total at all.
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) totals[entryName(name)] = st.st_size;
  }
  int64_t largest_config = 0, largest_doc = 0;
  auto st = walkTree(root, [&](const std::string& path, int64_t size) -> Status {
    size_t slash = path.rfind('/');
    std::string_view base = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    // Taken from the last dot of the base name, so a file named just ".json" counts as
    // configuration.
    size_t dot = base.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot);
    const auto& exts = totalsConfigExts();
    if (std::find(exts.begin(), exts.end(), ext) != exts.end()) {
      largest_config = std::max(largest_config, size);
    } else if (ext.size() == 3 && ext[0] == '.' && (ext[1] | 0x20) == 'm' && (ext[2] | 0x20) == 'd') {
      largest_doc = std::max(largest_doc, size);
    }
    return Ok();
  });
  // A failed walk discards the entry sizes too, so a caller never gets partial totals.
  if (!st) return Fail(st.error());
  // Zero means that none was found or all were empty; either way the name is left out.
  if (largest_config > 0) totals["largest_config_bytes"] = largest_config;
  if (largest_doc > 0) totals["largest_doc_bytes"] = largest_doc;
  return totals;
}

}  // namespace kiv::healthsetup
