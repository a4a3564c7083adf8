// The forge-adapter tools over the store's adapter table.
#include "agent/forge_adapter_tools.h"

#include <fmt/format.h>

#include "agent/service.h"
#include "agent/tools.h"
#include "db/config/forge_adapters.h"

namespace kiv::agent {

// Each tool body here makes one store call and turns its result into text for the model. Storing
// and deleting first decode the arguments into locals, and a decoding error returns before the
// store is touched.
Result<std::string> forgeListAdapters(Service& s, const Context& ctx, int64_t, const std::string&) {
  auto adapters = db::ListForgeAdapters(s.DB, ctx);
  if (!adapters) return Fail(adapters.error());
  // Without this case an empty table would answer with an empty string.
  if (adapters->empty()) return std::string("no stored forge adapters");
  std::string out;
  for (const auto& a : *adapters) {
    // The separator goes before every row but the first, so two adapters give one newline and none
    // trails.
    if (!out.empty()) out += '\n';
    out += fmt::format("{} (host {}, {})", a.Name, a.Host, a.Enabled ? "enabled" : "disabled");
  }
  return out;
}

Result<std::string> forgeStoreAdapter(Service& s, const Context& ctx, int64_t, const std::string& args) {
  std::string name, host, spec;
  bool enabled = true;  // an absent (or null) flag stores an active adapter
  // The decoder writes through these pointers and starts its errors with the tool name passed
  // here.
  if (auto st = decodeToolArgs("forge-store-adapter", args,
                               {{"name", &name}, {"host", &host}, {"spec", &spec}, {"enabled", &enabled}});
      !st) {
    return Fail(st.error());
  }
  if (auto st = db::StoreForgeAdapter(s.DB, ctx, name, host, spec, enabled); !st) return Fail(st.error());
  return std::string("stored");
}

Result<std::string> forgeDeleteAdapter(Service& s, const Context& ctx, int64_t, const std::string& args) {
  std::string name;
  // Returning here keeps a failed decode from reaching the delete with an unset name.
  if (auto st = decodeToolArgs("forge-delete-adapter", args, {{"name", &name}}); !st) return Fail(st.error());
  if (auto st = db::DeleteForgeAdapter(s.DB, ctx, name); !st) return Fail(st.error());
  return std::string("deleted");
}

}  // namespace kiv::agent
