// The texts a person reads about a check and a sync of a repository's own file, and the wire
// forms of their results.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "config/check.h"
#include "config/sync.h"

namespace kiv::config {
namespace {

// Blanks appended up to width bytes; a text already that long stays as it is.
std::string padTo(std::string_view text, size_t width) {
  // The width counts bytes, so a name with multi-byte characters gets fewer blanks than its look
  // on screen would call for.
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Splits at each line feed and keeps empty pieces: "a\nb" gives "a" and "b", and an empty text
// gives one empty line. The result thus has at least one element, which SyncText relies on when it
// takes the first.
std::vector<std::string> valueLines(std::string_view s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    size_t nl = s.find('\n', at);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(at));
      return out;
    }
    out.emplace_back(s.substr(at, nl - at));
    at = nl + 1;
  }
}

struct classAdvice {
  std::string_view cls;
  std::string_view advice;
};

// The order here is the order of the blocks in the report, and a class not listed gets no block.
// Each advice begins with its own blank and dash because it is set directly after the count.
constexpr classAdvice kClasses[] = {
    {kDrift, " — run `config sync` to reconcile, or --keep-local to pin the install's value"},
    {kFileOnly, " — run `config sync` to reconcile, or --keep-local to pin the install's value"},
    {kPinnedLocal, " — the install's, by the operator's choice"},
    {kInstallOnlyField, " — informational: the install's, the file does not claim it"},
    {kInstallOnlyNode, " — informational: never proposed for removal"},
};

// The block's key of an entry: a whole-node entry's is its node and ".".
std::string blockKey(const DiffEntry& d) { return d.Field.empty() ? d.Node + "." : d.Key(); }

constexpr std::string_view kOutOfSync =
    "out of sync — exit non-zero. `config sync` carries the repository's fields; `--keep-local <node>.<field>` pins "
    "an install's value.";

// failing_verdict: the last line when the file and the install differ in the repository's fields.
void appendCheckLines(std::string_view file, const CheckResult& res, std::string& out,
                      std::string_view failing_verdict = kOutOfSync) {
  auto line = [&](std::string_view s) {
    out.append(s);
    out.push_back('\n');
  };
  // The file's root names are shown when there are any; an empty list would leave a bare pair of
  // brackets.
  if (res.Roots.empty()) {
    line(fmt::format("check: {} → this server", file));
  } else {
    line(fmt::format("check: {} → this server (roots: {})", file, fmt::join(res.Roots, ", ")));
  }
  if (res.Diffs.empty()) line("  in sync: the file and the install agree on every field the check compares");
  // Turned on only by the two classes a sync can settle. Pinned and install-only entries are
  // listed, yet a report with nothing else still ends with "in sync."
  bool failing = false;
  for (const classAdvice& c : kClasses) {
    std::vector<const DiffEntry*> block;
    // Entries are gathered class by class, so within a block they keep the order of the
    // comparison.
    for (const DiffEntry& d : res.Diffs) {
      if (d.Class == c.cls) block.push_back(&d);
    }
    if (block.empty()) continue;
    if (c.cls == kDrift || c.cls == kFileOnly) failing = true;
    line(fmt::format("  {} ({}){}:", c.cls, block.size(), c.advice));
    // The widest key sets the column for the whole block. A whole-node entry counts with its
    // trailing dot, so "kiv/review" asks for 11 bytes although only 10 are printed.
    size_t width = 0;
    for (const DiffEntry* d : block) width = std::max(width, blockKey(*d).size());
    for (const DiffEntry* d : block) {
      if (d->Field.empty()) {
        // A whole node has one text to show: the install's if there is one, otherwise the file's.
        line(fmt::format("    {}  {}", padTo(d->Node, width), d->Here.empty() ? d->File : d->Here));
      } else {
        line(fmt::format("    {}  here {}, file {}", padTo(d->Key(), width), d->Here, d->File));
      }
    }
  }
  for (const std::string& w : res.Warnings) line("  " + w);
  line(failing ? failing_verdict : "in sync.");
}

// Each line is built with a line feed at its end, and the texts are returned without the last one.
// Exactly one is removed, so a blank line before it would survive.
std::string withoutFinalNewline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

std::string CheckText(std::string_view file, const CheckResult& res) {
  std::string out;
  appendCheckLines(file, res, out);
  return withoutFinalNewline(std::move(out));
}

// Writes the comparison first, then the plan, the pins and the notice flag, and closes with how
// things stand. The same blocks serve a dry run and an applied one; only the verdict of the check
// and the closing part depend on Applied.
std::string SyncText(std::string_view file, const SyncResult& res) {
  std::string out;
  auto line = [&](std::string_view s) {
    out.append(s);
    out.push_back('\n');
  };
  // An applied run changes what the check found: its verdict is how things stood before the run,
  // and the report's last line says how they stand after it.
  appendCheckLines(file, res.Check, out,
                   res.Applied ? "out of sync before this run; what it wrote and what it left follow."
                               : kOutOfSync);
  line("");
  if (!res.Creates.empty()) {
    line(fmt::format("  nodes to create ({}):", res.Creates.size()));
    // The longest path plus two blanks sets the column, so the longest one is still parted from
    // the text after it.
    size_t width = 0;
    for (const PlanNode& n : res.Creates) width = std::max(width, n.Path.size());
    for (const PlanNode& n : res.Creates) {
      line(fmt::format("    {}{}", padTo(n.Path, width + 2), n.Root ? "root project" : "project"));
    }
  }
  if (!res.Updated.empty()) {
    line(fmt::format("  field updates ({}, the repository's fields; the install's are never touched):",
                     res.Updated.size()));
    for (const std::string& k : res.Updated) line("    " + k);
  }
  if (!res.Summary.empty()) {
    line("  capability summary (every field the run writes, by the effect it has):");
    for (const PlanSummaryGroup& g : res.Summary) {
      line(fmt::format("    {}:", g.Group));
      size_t width = 0;
      for (const PlanSummaryLine& l : g.Lines) width = std::max(width, l.Node.size());
      for (const PlanSummaryLine& l : g.Lines) {
        // Works on a copy without trailing line feeds, because splitting "make\n" would otherwise
        // add an empty line under the field.
        std::string value = l.Value;
        while (!value.empty() && value.back() == '\n') value.pop_back();
        auto parts = valueLines(value);
        line(fmt::format("      {}{} {}", padTo(l.Node, width + 2), l.Field, parts[0]));
        // The first line of a value stands beside its field; the further lines go below it,
        // indented by eight blanks.
        for (size_t i = 1; i < parts.size(); ++i) line("        " + parts[i]);
      }
    }
  }
  for (const std::string& w : res.Warnings) line("  " + w);
  if (!res.KeptLocal.empty()) {
    line(fmt::format("  pinned local ({}, recorded — check stops proposing these):", res.KeptLocal.size()));
    for (const std::string& k : res.KeptLocal) line("    " + k);
  }
  if (!res.Notice.empty()) line(fmt::format("  notice-only for the file's roots: turned {}", res.Notice));
  if (!res.NoticeWaits.empty()) {
    line(fmt::format("  notice-only not recorded for {}: the install has no such root yet — --apply creates it and "
                     "records the flag",
                     fmt::join(res.NoticeWaits, ", ")));
  }
  // Taken from the result once and used both for the list and for choosing the closing lines, so
  // the two cannot disagree.
  const std::vector<std::string> outstanding = res.Outstanding();
  auto outstandingBlock = [&] {
    line(fmt::format("outstanding ({}, not written by this run — answer a placeholder with --set <name>=<value>, or "
                     "pin the install's value with --keep-local <node>.<field>):",
                     outstanding.size()));
    for (const std::string& k : outstanding) line("  " + k);
  };
  // An applied run first tells what it wrote, then whether anything is left. With two nodes
  // created and three fields updated the line reads "applied: created 2 node(s), updated 3
  // field(s):", and a part with a count of zero is left out.
  if (res.Applied) {
    if (!res.Created.empty() || !res.Updated.empty()) {
      std::vector<std::string> parts;
      if (!res.Created.empty()) parts.push_back(fmt::format("created {} node(s)", res.Created.size()));
      if (!res.Updated.empty()) parts.push_back(fmt::format("updated {} field(s)", res.Updated.size()));
      line(fmt::format("applied: {}:", fmt::join(parts, ", ")));
      for (const std::string& p : res.Created) line("  " + p);
      for (const std::string& k : res.Updated) line("  " + k);
    } else if (outstanding.empty()) {
      // Said only when nothing is outstanding as well; a run that wrote nothing but leaves
      // differences gets the shorter line below and then the list of them.
      line("applied: nothing to write — the file and the install already agree.");
    } else {
      line("applied: nothing written.");
    }
    // Differences that remain decide the verdict even after successful writes. When nothing was
    // written and nothing remains, the line above has already said that both agree, so no second
    // verdict follows.
    if (!outstanding.empty()) {
      outstandingBlock();
      line("out of sync — exit non-zero.");
    } else if (!res.Created.empty() || !res.Updated.empty()) {
      line("in sync.");
    }
  } else if (!res.Updated.empty() || !res.Creates.empty()) {
    // Updated and Creates hold the plan here. The outstanding list is not printed in this case,
    // since without Applied it would repeat the updates proposed above.
    line("Nothing has been written. Re-run with --apply to write the plan.");
  } else if (!outstanding.empty()) {
    // Nothing is planned, yet the file and the install differ: say where, not that they agree.
    outstandingBlock();
    line("Nothing to write: no difference above is one this run writes.");
  } else {
    line("Nothing to write: the file and the install already agree on every field the repository owns.");
  }
  return withoutFinalNewline(std::move(out));
}

// ---- wire forms ----

nlohmann::ordered_json CheckResult::ToJSON() const {
  using J = nlohmann::ordered_json;
  J j;
  // The roots key is written in any case, as null when there are none, while empty lists and texts
  // below are left out.
  j["roots"] = Roots.empty() ? J(nullptr) : J(Roots);
  if (!Diffs.empty()) {
    J list = J::array();
    for (const DiffEntry& d : Diffs) {
      J e;
      e["node"] = d.Node;
      if (!d.Field.empty()) e["field"] = d.Field;
      e["class"] = d.Class;
      if (!d.Here.empty()) e["here"] = d.Here;
      if (!d.File.empty()) e["file"] = d.File;
      // Written only when true; an entry without the key is one that no update is proposed for.
      if (d.Update) e["update"] = true;
      list.push_back(std::move(e));
    }
    j["diffs"] = std::move(list);
  }
  if (!Warnings.empty()) j["warnings"] = Warnings;
  return j;
}

Result<CheckResult> CheckResult::FromJSON(const nlohmann::ordered_json& j) {
  CheckResult r;
  auto in = json::RecordReader::Of(j, "check result");
  if (!in) return Fail(in.error());
  if (auto s = in->Strings("roots", r.Roots); !s) return Fail(s.error());
  if (auto s = in->Strings("warnings", r.Warnings); !s) return Fail(s.error());
  const json::Value* diffs = in->Find("diffs");
  // A missing or null list means no differences; a value of another type is an error, not an empty
  // result.
  if (diffs == nullptr || diffs->is_null()) return r;
  if (!diffs->is_array()) return Fail(Error("check result: diffs is not a list"));
  for (size_t i = 0; i < diffs->size(); ++i) {
    // The index goes into the reader's name, so an error in the third entry is reported under
    // "diffs[2]".
    auto e = json::RecordReader::Of((*diffs)[i], fmt::format("check result: diffs[{}]", i));
    if (!e) return Fail(e.error());
    DiffEntry d;
    // The table points at the members of this round's d, so it has to be built anew for each
    // entry, and d may be moved into the result only after all its keys are read.
    const std::pair<const char*, std::string*> texts[] = {
        {"node", &d.Node}, {"field", &d.Field}, {"class", &d.Class}, {"here", &d.Here}, {"file", &d.File}};
    for (auto [key, dst] : texts) {
      if (auto s = e->String(key, *dst); !s) return Fail(s.error());
    }
    if (auto s = e->Bool("update", d.Update); !s) return Fail(s.error());
    r.Diffs.push_back(std::move(d));
  }
  return r;
}

nlohmann::ordered_json SyncResult::ToJSON() const {
  using J = nlohmann::ordered_json;
  J j;
  // Check and applied are written every time, the other keys only when they hold something. The
  // prepared store writes in the lowercase creates member are left out.
  j["check"] = Check.ToJSON();
  // The plan nodes and summary groups keep the import's wire form.
  ImportResult plan;
  // Only these two lists are filled in the temporary result, and only their two keys are taken
  // from its JSON. The nodes are renamed to "creates" on the way, which FromJSON turns back.
  plan.Nodes = Creates;
  plan.Summary = Summary;
  J planned = plan.ToJSON();
  if (!Creates.empty()) j["creates"] = planned["nodes"];
  if (!Summary.empty()) j["summary"] = planned["summary"];
  if (!Refusals.empty()) j["refusals"] = Refusals;
  if (!Warnings.empty()) j["warnings"] = Warnings;
  if (!KeptLocal.empty()) j["kept_local"] = KeptLocal;
  if (!Notice.empty()) j["notice"] = Notice;
  if (!NoticeWaits.empty()) j["notice_waits"] = NoticeWaits;
  j["applied"] = Applied;
  if (!Updated.empty()) j["updated"] = Updated;
  if (!Created.empty()) j["created"] = Created;
  return j;
}

Result<SyncResult> SyncResult::FromJSON(const nlohmann::ordered_json& j) {
  SyncResult r;
  auto in = json::RecordReader::Of(j, "sync result");
  if (!in) return Fail(in.error());
  // Without this key the result keeps an empty comparison, and Outstanding then has nothing to
  // report.
  if (const json::Value* check = in->Find("check"); check != nullptr && !check->is_null()) {
    auto c = CheckResult::FromJSON(*check);
    if (!c) return Fail(c.error());
    r.Check = std::move(*c);
  }
  // Rebuilds the import's form from the two keys so that its own reader can parse them. Starting
  // from an object rather than null gives that reader a record even when both keys are absent.
  nlohmann::ordered_json plan = nlohmann::ordered_json::object();
  if (const json::Value* v = in->Find("creates")) plan["nodes"] = *v;
  if (const json::Value* v = in->Find("summary")) plan["summary"] = *v;
  auto planned = ImportResult::FromJSON(plan);
  // The prefix tells that the fault lay in a sync result, as the message itself comes from the
  // import's reader.
  if (!planned) return Fail(WrapText(fmt::format("sync result: {}", planned.error().message()), planned.error()));
  r.Creates = std::move(planned->Nodes);
  r.Summary = std::move(planned->Summary);
  // These keys must match the ones ToJSON writes. The lowercase creates member stays at its
  // default, so a result read back can be reported but does not carry the writes of its plan.
  const std::pair<const char*, std::vector<std::string>*> lists[] = {{"refusals", &r.Refusals},
                                                                      {"warnings", &r.Warnings},
                                                                      {"kept_local", &r.KeptLocal},
                                                                      {"updated", &r.Updated},
                                                                      {"created", &r.Created},
                                                                      {"notice_waits", &r.NoticeWaits}};
  for (auto [key, dst] : lists) {
    if (auto s = in->Strings(key, *dst); !s) return Fail(s.error());
  }
  if (auto s = in->String("notice", r.Notice); !s) return Fail(s.error());
  if (auto s = in->Bool("applied", r.Applied); !s) return Fail(s.error());
  return r;
}

}  // namespace kiv::config
