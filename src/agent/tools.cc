#include "agent/tools.h"

#include "agent/service.h"
#include "base/format.h"
#include "base/json.h"
#include "db/core/db.h"
#include "db/transcript/toolcalls.h"
#include "prompt/prompt.h"

namespace kiv::agent {

std::string toolVerbOf(const std::string& args) {
  auto v = json::Parse(args);
  if (!v || !v->is_object()) return "";
  auto it = v->find("verb");
  if (it == v->end() || !it->is_string()) return "";
  return std::string(TrimSpace(it->get<std::string>()));
}

std::vector<Tool> toolsForSession(const Service& s, const std::vector<db::Attribute>& /*pile*/) {
  std::vector<Tool> out;
  for (const auto& name : s.toolNames()) {
    if (const Tool* t = s.tool(name)) out.push_back(*t);
  }
  return out;
}

std::vector<llm::Tool> toolDefs(const std::vector<Tool>& tools) {
  std::vector<llm::Tool> out;
  out.reserve(tools.size());
  for (const auto& t : tools) out.push_back(llm::Tool{t.Name, t.Description, t.Parameters});
  return out;
}

Result<std::string> runOneTool(Service& s, const Context& ctx, int64_t session_id, const db::MessageIDAt& message,
                               const llm::ToolCall& call, ToolRunner* /*runner*/, const EventFunc& /*emit*/) {
  auto row = db::CreateToolCall(s.DB, ctx, session_id, message, call.id, call.function.name,
                                call.function.arguments, {});
  if (!row) return Fail(row.error());
  // No tool is registered yet, so every call is refused the way an unknown tool is; the answer
  // is stored so the transcript pairs every call with its result.
  const std::string result = "ERROR: " + prompt::ToolNotInRegistry({.Tool = call.function.name});
  if (auto st = db::FailToolCall(s.DB, ctx, row->ID, result); !st) return Fail(st.error());
  auto answer = db::AddToolMessage(s.DB, ctx, session_id, call.id, result);
  if (!answer) return Fail(answer.error());
  return result;
}

}  // namespace kiv::agent
