// The manual tool: the embedded manual's contents page, chapters and sections, and the
// generated tool-set chapter of the calling session.
#include <fmt/format.h>

#include "agent/server_tools.h"
#include "agent/service.h"
#include "agent/tools.h"
#include "base/format.h"
#include "docs/manual.h"

namespace kiv::agent {

Result<std::string> manualToolOver(const std::function<Result<std::vector<docs::Chapter>>()>& chapters,
                                   const std::function<Result<std::string>()>& tool_set, const std::string& args) {
  std::string arg;
  if (!args.empty()) {
    if (auto st = decodeToolArgs("manual", args, {{"arg", &arg}}); !st) return Fail(st.error());
  }
  auto list = chapters();
  if (!list) return Fail(list.error());
  if (TrimSpace(arg).empty()) return list->front().Text;
  if (arg == "all") {
    std::string out;
    for (size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += "\n";
      out += (*list)[i].Text;
    }
    return out;
  }
  if (arg == "tool-set") return tool_set();
  auto match = docs::ManualSection(*list, arg);
  if (match.found) return match.text;
  return fmt::format("the manual has no chapter, heading or body text matching {}; chapters:\n{}", Quote(arg),
                     docs::ChapterList(*list));
}

Result<std::string> manualTool(Service& s, const Context& ctx, int64_t session_id, const std::string& args) {
  return manualToolOver([] { return docs::Chapters(); },
                        [&s, &ctx, session_id] { return toolSetChapter(s, ctx, session_id); }, args);
}

}  // namespace kiv::agent
