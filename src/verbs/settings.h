// The todo, settings and memory verbs: thin clients of the "todo.", "settings." and "memory."
// methods with fixed text reports.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "verbs/verbs.h"

namespace kiv::verbs {

Result<std::string> TodoList(const Context& ctx, Caller& c);
// A list the server does not have is a usage error carrying the server's text (exit 2).
Result<std::string> TodoShow(const Context& ctx, Caller& c, const std::string& title);
Result<std::string> TodoRemove(const Context& ctx, Caller& c, const std::string& title);
// The row functions of "todo show" and "todo rm": the title is the words joined by blanks.
Result<std::string> TodoShowArgs(const Context& ctx, Caller& c, const Args& args);
Result<std::string> TodoRemoveArgs(const Context& ctx, Caller& c, const Args& args);

Result<std::string> SettingsList(const Context& ctx, Caller& c);
Result<std::string> SettingsSet(const Context& ctx, Caller& c, const Args& args);

Result<std::string> MemoryAdd(const Context& ctx, Caller& c, const std::string& text);
Result<std::string> MemoryList(const Context& ctx, Caller& c);
Result<std::string> MemoryDelete(const Context& ctx, Caller& c, int64_t id);
Result<std::string> MemoryAddArgs(const Context& ctx, Caller& c, const Args& args);
Result<std::string> MemoryDeleteArgs(const Context& ctx, Caller& c, const Args& args);

// A title of more than 32 bytes as its first 31 and "…" (a list column keeps its width).
std::string truncateTitle(const std::string& title);

}  // namespace kiv::verbs
