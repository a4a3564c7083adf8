// The server tools that are not background work, and what they share with the rest of the
// service: names that belong to the program and that a skill found on a tool host may not take,
// the registry of web providers behind websearch and webfetch, and the bodies of websearch,
// webfetch, manual, project-config, look_at and configure-project.
//
// Each body runs on the calling turn's thread under the turn's context, holds no state between
// calls and returns the tool's text or an error written for the model (the pipeline makes it an
// "ERROR: " answer). The web registry and base URL are fields of the service, written while it is
// created and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "webtools/webtools.h"

namespace kiv::db {
class DB;
}

namespace kiv::docs {
struct Chapter;
}

namespace kiv::agent {

class Service;
class ToolRunner;

// The 19 command verbs a skill may not be named after.
const std::set<std::string, std::less<>>& reservedVerbNames();

// The names of the default tools, the subagent tool, ask_parent, the watcher's tools and the web
// tools. The job tool is not among them: its name is a command verb already.
const std::set<std::string, std::less<>>& reservedToolNames();

// ---- web providers ----

// One registered web provider: the tools it serves and how to make its client from a key.
struct webProviderDef {
  std::string id;
  bool search = false;  // serves websearch
  bool fetch = false;   // serves webfetch
  std::function<std::unique_ptr<webtools::WebProvider>(const std::string& key)> make;
  // capability is the tool's name, "websearch" or "webfetch".
  bool supports(std::string_view capability) const;
};
using webRegistry = std::map<std::string, webProviderDef, std::less<>>;

// The one entry, "firecrawl", serving both tools over the service's webFirecrawlBaseURL.
webRegistry defaultWebRegistry(Service& s);

// A stored "web" credential whose name is a registry id.
struct configuredWebProvider {
  std::string id;
  int64_t createdAt = 0;
  webProviderDef def;
};

inline constexpr std::chrono::seconds webSearchTimeout{30};
inline constexpr std::chrono::seconds webFetchTimeout{60};

// The configured providers, oldest first (equal times by id). A failed credential listing is
// logged and reads as none.
std::vector<configuredWebProvider> webConfig(Service& s, const Context& ctx);
// The oldest configured provider serving capability, or the not-configured error.
Result<configuredWebProvider> webProviderFor(Service& s, const Context& ctx, std::string_view capability);
Error webNotConfigured(Service& s, std::string_view capability);
// "key add web firecrawl -" (every serving entry, sorted, joined by " or ").
std::string webAddHint(Service& s, std::string_view capability);
// The provider's API key from its credential.
Result<std::string> webCredential(Service& s, const Context& ctx, std::string_view id);
// Whether some configured provider serves (websearch, webfetch).
std::pair<bool, bool> webOffered(Service& s, const Context& ctx);

Result<std::string> runWebSearch(Service& s, const Context& ctx, const std::string& args);
Result<std::string> runWebFetch(Service& s, const Context& ctx, const std::string& args);

// ---- manual ----

// The manual tool over the embedded chapters; tool_set is the session's generated chapter.
Result<std::string> manualTool(Service& s, const Context& ctx, int64_t session_id, const std::string& args);
// The same over a given chapter source (tests give their own file set).
Result<std::string> manualToolOver(const std::function<Result<std::vector<docs::Chapter>>()>& chapters,
                                   const std::function<Result<std::string>()>& tool_set, const std::string& args);

// ---- project-config and look_at ----

Result<std::string> projectConfig(Service& s, const Context& ctx, int64_t session_id, const std::string& args);
// Appends "  label: value[  # description]\n".
void vline(std::string& out, bool verbose, std::string_view label, std::string_view value,
           std::string_view description);

inline constexpr int64_t lookAtMaxBytes = 5242880;
inline constexpr std::chrono::seconds lookAtTimeout{120};
inline constexpr size_t lookAtExcerptRunes = 160;
Result<std::string> lookAt(Service& s, const Context& ctx, int64_t session_id, ToolRunner* runner,
                           const std::string& args);
// The content type of data by the WHATWG sniffing rules for an unknown type over its first 512
// bytes ("image/png", "text/plain; charset=utf-8", "application/octet-stream", ...).
std::string sniffContentType(std::string_view data);
// The question as look_at's error quotes it: at most 160 code points, a longer one cut to 159 and "…".
std::string lookAtQuestionExcerpt(std::string_view question);

// ---- configure-project ----

Result<std::string> configureProject(Service& s, const Context& ctx, int64_t session_id, ToolRunner* runner,
                                     const std::string& args);
// Stops the running turns of the live sessions whose project's shown value of field changed
// between before and after (project name -> value). Edits of model and purpose stop nothing.
void abortTurnsOnProjectEdit(Service& s, const Context& ctx, std::string_view project, std::string_view field,
                             const std::map<std::string, std::string>& before,
                             const std::map<std::string, std::string>& after);
// The same over a store and a cancel function, for callers that hold no service.
void abortTurnsOnProjectEdit(db::DB& db, const Context& ctx, const kiv::Logger& log, std::string_view project,
                             std::string_view field, const std::map<std::string, std::string>& before,
                             const std::map<std::string, std::string>& after,
                             const std::function<void(int64_t)>& cancel);

}  // namespace kiv::agent
