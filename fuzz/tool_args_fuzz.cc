// Feeds arbitrary bytes, as a model's tool-call arguments, to the checks and repairs every call
// goes through before it runs, and to the one-line rendering clients print. The first byte picks
// the tool; the rest is the argument text. Beyond not crashing: a call that needs no rewrite keeps
// its bytes exactly, a rewrite is valid JSON that carries the names it says it moved, a repair
// says what it repaired, a git call's read-only form, and the form any write level runs it in, is
// valid, the printable line holds no control byte, and git's command line as the guard reads it
// hides no option behind a value: each option is read from a word of the call, and a call that
// `none` lets through holds only options the reader knows and that neither run nor write.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools.h"
#include "base/json.h"
#include "toolhost/git/gitargs.h"
#include "toolhost/git/gitguard.h"
#include "toolline/toolline.h"

namespace {

const std::vector<kiv::agent::Tool>& Records() {
  static const std::vector<kiv::agent::Tool> r = [] {
    auto out = kiv::agent::DefaultTools();
    out.push_back(kiv::agent::jobTool());
    out.push_back(kiv::agent::subagentTool());
    out.push_back(kiv::agent::askParentTool());
    out.push_back(kiv::agent::keepWatchingTool());
    for (auto& w : kiv::agent::webTools()) out.push_back(std::move(w));
    return out;
  }();
  return r;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& tool = Records()[data[0] % Records().size()];
  const std::string args(reinterpret_cast<const char*>(data + 1), size - 1);

  auto [rewritten, aliases] = kiv::agent::rewriteToolArguments(args, tool);
  if (aliases.empty()) {
    Check(rewritten == args);
  } else {
    auto v = kiv::json::Parse(rewritten);
    Check(v && v->is_object());
    for (const auto& a : aliases) Check(v->contains(a.to) && !v->contains(a.from));
  }

  auto repaired = kiv::agent::repairToolShape(rewritten, tool);
  Check(repaired.records.size() == repaired.notes.size());
  if (repaired.records.empty()) {
    Check(repaired.args == rewritten);
  } else {
    auto v = kiv::json::Parse(repaired.args);
    Check(v && v->is_object());
  }

  (void)kiv::agent::toolArgumentRefusal(repaired.args, tool);
  (void)kiv::agent::toolArgumentValueRefusal(repaired.args, tool);
  (void)kiv::agent::readOnlyGateMessage(repaired.args, tool);
  (void)kiv::agent::toolVerbOf(repaired.args);
  (void)kiv::agent::decodeAllowedTools(args);
  if (tool.ReadIdentity) (void)tool.ReadIdentity(repaired.args);
  if (tool.WriteTarget) (void)tool.WriteTarget(repaired.args);

  // The decoder every server tool reads its arguments with, into members of every kind: a
  // failure names the tool, and a list of records keeps one field per key in each row.
  std::string text;
  int64_t number = 0;
  bool flag = false;
  double real = 0;
  std::vector<std::string> list;
  std::optional<std::string> maybe_text;
  std::optional<int64_t> maybe_number;
  kiv::agent::TextRecords records{{"title", "prompt"}, {}};
  auto st = kiv::agent::decodeToolArgs(tool.Name, repaired.args,
                                       {{"verb", &text}, {"id", &number}, {"force", &flag}, {"max", &real},
                                        {"argv", &list}, {"title", &maybe_text}, {"item", &maybe_number},
                                        {"items", &records}});
  if (st) {
    for (const auto& row : records.rows) Check(row.size() == records.keys.size());
  } else {
    Check(st.error().message().starts_with(tool.Name + ": "));
  }

  // The git guard at `none` and the form such a call runs in: arguments the guard cannot read
  // come back as they were; any other form is an object whose argument list starts by turning
  // git's optional locks off.
  if (tool.Name == "git") {
    (void)kiv::toolhost::GitGuardRefusal(repaired.args, "none", "read", "", "");
    const std::string ro = kiv::toolhost::ReadOnlyGitArgs(repaired.args);
    if (ro != repaired.args) {
      auto v = kiv::json::Parse(ro);
      Check(v && v->is_object() && v->contains("args") && (*v)["args"].is_array() && !(*v)["args"].empty() &&
            (*v)["args"][0] == "--no-optional-locks");
    }
    // The one reading of the command line.
    if (auto v = kiv::json::Parse(repaired.args); v && v->is_object() && v->contains("args") &&
                                                   (*v)["args"].is_array()) {
      std::vector<std::string> argv;
      for (const auto& a : (*v)["args"]) {
        if (a.is_string()) argv.push_back(a.get<std::string>());
      }
      if (argv.size() == (*v)["args"].size()) {
        const auto c = kiv::toolhost::ParseGitCommandLine(argv);
        size_t last = 0;
        for (const auto& o : c.options) {
          Check(o.at < argv.size() && o.at >= last && !o.name.empty() && argv[o.at].starts_with("-"));
          last = o.at;
        }
        if (kiv::toolhost::GitGuardRefusal(repaired.args, "none", "read", "", "").empty()) {
          for (const auto& o : c.options) {
            Check(o.known && !kiv::toolhost::GitOptionRunsOrWrites(c.subcommand, c.verb, o));
          }
        }
      }
    }
    // At the levels that let git write, with the branch facts known; the form a call runs in is
    // an argument list whenever it is not the call as written.
    for (const char* level : {"no-commit", "branch"}) {
      (void)kiv::toolhost::GitGuardRefusal(repaired.args, level, "code", "kiv/s1", "main", "/ws");
      const std::string run = kiv::toolhost::GuardedGitArgs(repaired.args, level, "/ws");
      if (run != repaired.args) {
        auto v = kiv::json::Parse(run);
        Check(v && v->is_object() && v->contains("args") && (*v)["args"].is_array());
      }
    }
  }

  const std::string line = kiv::toolline::SanitizeArg(kiv::toolline::Line(tool.Name, repaired.args));
  for (unsigned char c : line) Check(c >= 0x20 && c != 0x7f);
  return 0;
}
