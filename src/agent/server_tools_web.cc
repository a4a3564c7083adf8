// websearch and webfetch: the provider registry, the key from the stored credential, and the
// bodies that call the web client under their own deadlines.
#include <algorithm>

#include <fmt/format.h>

#include "agent/server_tools.h"
#include "agent/service.h"
#include "agent/tools.h"
#include "base/format.h"
#include "db/config/credentials.h"
#include "db/core/db.h"
#include "llm/http.h"

namespace kiv::agent {

bool webProviderDef::supports(std::string_view capability) const {
  if (capability == "websearch") return search;
  if (capability == "webfetch") return fetch;
  return false;
}

webRegistry defaultWebRegistry(Service& s) {
  webRegistry reg;
  webProviderDef fc;
  fc.id = "firecrawl";
  fc.search = true;
  fc.fetch = true;
  // One client per call over the base fixed at the service's creation.
  fc.make = [&s](const std::string& key) -> std::unique_ptr<webtools::WebProvider> {
    return webtools::NewFirecrawl(s.webFirecrawlBaseURL, key, llm::HttpClient::Default());
  };
  reg.emplace(fc.id, std::move(fc));
  return reg;
}

std::vector<configuredWebProvider> webConfig(Service& s, const Context& ctx) {
  std::vector<configuredWebProvider> out;
  auto creds = db::ListCredentials(s.DB, ctx);
  if (!creds) {
    s.log().Error("web tools: listing credentials for the provider configuration", {{"err", creds.error().message()}});
    return out;
  }
  for (const auto& c : *creds) {
    if (c.Service != "web") continue;
    auto it = s.webReg.find(c.Name);
    if (it == s.webReg.end()) continue;
    out.push_back(configuredWebProvider{c.Name, c.CreatedAt, it->second});
  }
  std::sort(out.begin(), out.end(), [](const configuredWebProvider& a, const configuredWebProvider& b) {
    if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
    return a.id < b.id;
  });
  return out;
}

std::string webAddHint(Service& s, std::string_view capability) {
  std::vector<std::string> hints;
  for (const auto& [id, def] : s.webReg) {
    if (def.supports(capability)) hints.push_back("key add web " + id + " -");
  }
  std::sort(hints.begin(), hints.end());
  std::string out;
  for (size_t i = 0; i < hints.size(); ++i) out += (i > 0 ? " or " : "") + hints[i];
  return out;
}

Error webNotConfigured(Service& s, std::string_view capability) {
  std::string text = std::string(capability) + " is not configured: no web provider key is stored for it";
  if (std::string hint = webAddHint(s, capability); !hint.empty()) text += " — add one with `" + hint + "`";
  return Error(std::move(text));
}

Result<configuredWebProvider> webProviderFor(Service& s, const Context& ctx, std::string_view capability) {
  std::vector<configuredWebProvider> candidates;
  for (auto& p : webConfig(s, ctx)) {
    if (p.def.supports(capability)) candidates.push_back(std::move(p));
  }
  if (candidates.empty()) return Fail(webNotConfigured(s, capability));
  if (candidates.size() > 1) {
    s.log().Info("web tools: several providers serve this capability; serving the oldest credential",
                 {{"capability", std::string(capability)}, {"provider", candidates.front().id}});
  }
  return std::move(candidates.front());
}

Result<std::string> webCredential(Service& s, const Context& ctx, std::string_view id) {
  auto cred = db::GetCredential(s.DB, ctx, "web", id);
  if (!cred) {
    if (Is(cred.error(), db::ErrNotFound)) {
      return Fail(Errorf("web provider {} is not configured: its key was removed; add it again with `key add web {} -`",
                         Quote(id), id));
    }
    return Fail(WrapText(fmt::format("web provider {}: reading its credential: {}", Quote(id), cred.error().message()),
                         cred.error()));
  }
  auto it = cred->Fields.find("api_key");
  if (it == cred->Fields.end() || it->second.empty()) {
    return Fail(Errorf(
        "web provider {}: its credential has no api_key field — replace it with `key add web {} -` (pipe the new key "
        "in)",
        Quote(id), id));
  }
  return it->second;
}

std::pair<bool, bool> webOffered(Service& s, const Context& ctx) {
  bool search = false, fetch = false;
  for (const auto& p : webConfig(s, ctx)) {
    search = search || p.def.supports("websearch");
    fetch = fetch || p.def.supports("webfetch");
  }
  return {search, fetch};
}

Result<std::string> runWebSearch(Service& s, const Context& ctx, const std::string& args) {
  std::string query;
  int64_t limit = 0;
  if (auto st = decodeToolArgs("websearch", args, {{"query", &query}, {"limit", &limit}}); !st) return Fail(st.error());
  if (TrimSpace(query).empty()) return Fail(Error("websearch: query is required"));
  auto provider = webProviderFor(s, ctx, "websearch");
  if (!provider) return Fail(provider.error());
  auto key = webCredential(s, ctx, provider->id);
  if (!key) return Fail(key.error());
  if (limit <= 0) limit = 5;
  if (limit > 10) limit = 10;
  auto [call_ctx, cancel] = Context::WithTimeout(ctx, webSearchTimeout);
  auto results = provider->def.make(*key)->Search(call_ctx, query, limit);
  cancel();
  if (!results) return Fail(webtools::webError("websearch", provider->id, results.error()));
  return webtools::renderSearchResults(query, *results);
}

Result<std::string> runWebFetch(Service& s, const Context& ctx, const std::string& args) {
  std::string url;
  if (auto st = decodeToolArgs("webfetch", args, {{"url", &url}}); !st) return Fail(st.error());
  auto target = webtools::fetchURL(url);
  if (!target) return Fail(target.error());
  auto provider = webProviderFor(s, ctx, "webfetch");
  if (!provider) return Fail(provider.error());
  auto key = webCredential(s, ctx, provider->id);
  if (!key) return Fail(key.error());
  auto [call_ctx, cancel] = Context::WithTimeout(ctx, webFetchTimeout);
  auto page = provider->def.make(*key)->Fetch(call_ctx, *target);
  cancel();
  if (!page) return Fail(webtools::webError("webfetch", provider->id, page.error()));
  return webtools::renderPage(*page);
}

}  // namespace kiv::agent
