/*
 * Answers two catalogue requests: one lists the providers and models, the other renders a single
 * block as text. The dispatcher loads the catalogue, decodes the parameters and fills a result
 * record whose ToJSON gives the wire form. When the requested key names a model, catalogStaleness
 * also compares its block with the last fingerprint observed for it. That observation comes from a
 * ledger reached through the agent service; without the service the judgement stays unknown.
 */
#include "rpc/admin/dispatch_catalog.h"

#include <fmt/format.h>

#include "agent/service.h"
#include "base/format.h"
#include "rpc/transport/params.h"

namespace kiv::rpc {

Result<CatalogShowParams> CatalogShowParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  CatalogShowParams p;
  if (auto st = r->String("key", p.key); !st) return Fail(st.error());
  return p;
}

json::Value CatalogShowParams::ToJSON() const { return json::Value{{"key", key}}; }

// Both arrays are created before the loops, so an empty list goes out as [] and not as a missing
// member.
json::Value CatalogListResult::ToJSON() const {
  json::Value v = json::Value::object();
  json::Value ps = json::Value::array();
  for (const auto& p : providers) ps.push_back(p.ToJSON());
  json::Value ms = json::Value::array();
  for (const auto& m : models) ms.push_back(m.ToJSON());
  v["providers"] = std::move(ps);
  v["models"] = std::move(ms);
  return v;
}

json::Value CatalogStaleness::ToJSON() const {
  json::Value v = json::Value::object();
  v["state"] = state;
  if (!provider.empty()) v["provider"] = provider;
  if (!served_as.empty()) v["served_as"] = served_as;
  if (!fingerprint.empty()) v["fingerprint"] = fingerprint;
  if (!at.empty()) v["at"] = at;
  v["note"] = note;
  return v;
}

json::Value CatalogShowResult::ToJSON() const {
  json::Value v = json::Value::object();
  v["yaml"] = yaml;
  if (staleness) v["staleness"] = staleness->ToJSON();
  return v;
}

// The state starts as unknown and is replaced only when both sides have something to compare: an
// observation in the ledger and a fingerprint named by the block. A null ledger counts as no
// observation.
CatalogStaleness catalogStaleness(std::string_view key, const catalog::Model& block,
                                  const catalog::FingerprintLedger* ledger) {
  static constexpr std::string_view kNoBlockFingerprint =
      "the block names no system_fingerprint: staleness cannot be judged, last checked is the only bound";
  // The first slash splits the key, so a model name may hold more of them: "a/b/c" gives provider
  // "a" and model "b/c".
  const size_t slash = key.find('/');
  const std::string_view provider = key.substr(0, slash);
  // Without the npos test, slash + 1 would wrap to 0 and a key with no slash would become its own
  // model name.
  const std::string_view model = slash == std::string_view::npos ? std::string_view() : key.substr(slash + 1);
  std::optional<catalog::ObservedFingerprint> seen;
  if (ledger != nullptr) seen = ledger->ForModel(provider, model);

  CatalogStaleness s;
  s.state = catalog::String(catalog::Staleness::StaleUnknown);
  if (!seen) {
    // The block's own gap is reported first, because without a fingerprint in the block even a
    // later observation could not be judged.
    s.note = block.system_fingerprint.empty()
                 ? std::string(kNoBlockFingerprint)
                 : fmt::format("no response through provider row {} has observed this model yet: nothing to compare "
                               "the block's fingerprint against",
                               Quote(provider));
    return s;
  }
  s.provider = seen->provider;
  // The name falls back in steps: the one the provider reported, then the one requested, then the
  // model part of the key.
  s.served_as = seen->served_model_name.empty() ? seen->requested_model : seen->served_model_name;
  if (s.served_as.empty()) s.served_as = std::string(model);
  s.fingerprint = seen->fingerprint;
  s.at = RFC3339(seen->at_ms);
  // The observation is already copied into the result here, so the client still sees what was
  // served and when, although the state stays unknown.
  if (block.system_fingerprint.empty()) {
    s.note = std::string(kNoBlockFingerprint);
    return s;
  }
  const catalog::Staleness judged = catalog::ClassifyStaleness(seen->fingerprint, block);
  s.state = catalog::String(judged);
  const std::string observed = fmt::format("provider row {} last observed fingerprint {} at {}, served as {}",
                                           Quote(s.provider), s.fingerprint, s.at, s.served_as);
  s.note = judged == catalog::Staleness::Current
               ? observed + ": it matches the block's"
               : observed +
                     ": it differs from the block's — treat the block's numbers as unmeasured and re-measure before "
                     "use";
  return s;
}

std::optional<Response> DispatchCatalog(const StoreFamily& f, const Call& call) {
  // The catalogue first: when it cannot be had, every name of the family gets that error.
  auto cat = catalog::Load();
  if (!cat) return call.answer.error(cat.error());
  const Request& req = call.req;
  if (req.method == "catalog.list") {
    CatalogListResult out;
    out.providers = (*cat)->ProviderInfos();
    out.models = (*cat)->ModelInfos();
    return call.answer.result(out.ToJSON());
  }
  if (req.method == "catalog.show") {
    auto p = DecodeParams<CatalogShowParams>(req);
    if (!p) return call.answer.error(p.error());
    auto text = (*cat)->Render(p->key);
    if (!text) return call.answer.error(text.error());
    CatalogShowResult out;
    out.yaml = std::move(*text);
    // A key without a slash gets no staleness. If FindModel has no match, the member is left out
    // and the rendered text is still returned.
    if (p->key.find('/') != std::string::npos) {
      if (auto block = (*cat)->FindModel(p->key)) {
        agent::Service* svc = f.agent;
        const catalog::FingerprintLedger* ledger = svc != nullptr ? &svc->ObservedFingerprints() : nullptr;
        out.staleness = catalogStaleness(p->key, *block, ledger);
      }
    }
    return call.answer.result(out.ToJSON());
  }
  return MethodNotFound(req);
}

}  // namespace kiv::rpc
