/*
 * Serves requests that read the stored configuration as a tree, a shown item or exported text, and
 * requests that check, import or sync a document sent by the client. Status requests go to the
 * ConfigSync object; each of the others decodes its parameters, builds a store adapter over the
 * shared database for that one call and hands it to the config library. Documents arrive as Base64
 * and are held decoded in the parameter records. The name=value answers are split before the
 * library runs, so a malformed one ends the request early.
 */
#include "rpc/admin/dispatch_config.h"

#include <fmt/format.h>

#include "agent/service.h"
#include "base/format.h"
#include "config/emit.h"
#include "config/export.h"
#include "config/import.h"
#include "config/show.h"
#include "config/sync.h"
#include "db/config/providers.h"
#include "rpc/admin/config_sync.h"
#include "rpc/transport/params.h"
#include "toolhost/workspace/clientprotocol.h"

namespace kiv::rpc {

// One record serves tree, show and export, but only tree passes the values flag on.
Result<ConfigPathParams> ConfigPathParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ConfigPathParams p;
  if (auto st = r->String("path", p.path); !st) return Fail(st.error());
  if (auto st = r->Bool("values", p.values); !st) return Fail(st.error());
  return p;
}

json::Value ConfigPathParams::ToJSON() const {
  json::Value v = json::Value::object();
  v["path"] = path;
  if (values) v["values"] = true;
  return v;
}

// The wire carries text as Base64 while the record holds the decoded bytes; ToJSON encodes them
// again. Decoding comes after the field reads, so a field that cannot be read is reported before
// bad Base64.
Result<ConfigImportParams> ConfigImportParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ConfigImportParams p;
  std::string encoded;
  if (auto st = r->String("path", p.path); !st) return Fail(st.error());
  if (auto st = r->String("text", encoded); !st) return Fail(st.error());
  if (auto st = r->Strings("set", p.set); !st) return Fail(st.error());
  if (auto st = r->Bool("apply", p.apply); !st) return Fail(st.error());
  if (auto st = r->Bool("skip_refused", p.skip_refused); !st) return Fail(st.error());
  auto bytes = toolhost::Base64Decode(encoded);
  // The prefix tells the client which field failed to decode, since the decoder's own message
  // knows nothing of field names.
  if (!bytes) return Fail(WrapText(fmt::format("text: {}", bytes.error().message()), bytes.error()));
  p.text = std::move(*bytes);
  return p;
}

json::Value ConfigImportParams::ToJSON() const {
  json::Value v = json::Value::object();
  v["path"] = path;
  v["text"] = toolhost::Base64Encode(text);
  if (!set.empty()) v["set"] = set;
  if (apply) v["apply"] = true;
  if (skip_refused) v["skip_refused"] = true;
  return v;
}

namespace {

// The document's bytes from their Base64 form.
Status decodeText(const std::string& encoded, std::string& out) {
  auto bytes = toolhost::Base64Decode(encoded);
  if (!bytes) return Fail(WrapText(fmt::format("text: {}", bytes.error().message()), bytes.error()));
  // The output is assigned only after a successful decode, so a failure leaves it as it was.
  out = std::move(*bytes);
  return Ok();
}

}  // namespace

Result<ConfigCheckParams> ConfigCheckParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ConfigCheckParams p;
  std::string encoded;
  if (auto st = r->String("path", p.path); !st) return Fail(st.error());
  if (auto st = r->String("text", encoded); !st) return Fail(st.error());
  if (auto st = r->Strings("set", p.set); !st) return Fail(st.error());
  if (auto st = decodeText(encoded, p.text); !st) return Fail(st.error());
  return p;
}

json::Value ConfigCheckParams::ToJSON() const {
  json::Value v = json::Value::object();
  v["path"] = path;
  v["text"] = toolhost::Base64Encode(text);
  if (!set.empty()) v["set"] = set;
  return v;
}

Result<ConfigSyncParams> ConfigSyncParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ConfigSyncParams p;
  std::string encoded;
  if (auto st = r->String("path", p.path); !st) return Fail(st.error());
  if (auto st = r->String("text", encoded); !st) return Fail(st.error());
  if (auto st = r->Strings("set", p.set); !st) return Fail(st.error());
  if (auto st = r->Bool("apply", p.apply); !st) return Fail(st.error());
  if (auto st = r->Strings("keep_local", p.keep_local); !st) return Fail(st.error());
  // The notice has three states. Absent or null leaves it unset, while true and false are both
  // kept as explicit choices; reading it straight into a plain bool would merge unset with false.
  if (const json::Value* n = r->Find("notice"); n != nullptr && !n->is_null()) {
    bool notice = false;
    if (auto st = r->Bool("notice", notice); !st) return Fail(st.error());
    p.notice = notice;
  }
  if (auto st = decodeText(encoded, p.text); !st) return Fail(st.error());
  return p;
}

json::Value ConfigSyncParams::ToJSON() const {
  json::Value v = json::Value::object();
  v["path"] = path;
  v["text"] = toolhost::Base64Encode(text);
  if (!set.empty()) v["set"] = set;
  if (apply) v["apply"] = true;
  if (!keep_local.empty()) v["keep_local"] = keep_local;
  // This tests whether a value is present, not what it is, so an explicit false is still sent. The
  // flags apply and keep_local differ: they are dropped when false or empty.
  if (notice) v["notice"] = *notice;
  return v;
}

// Groups the values by name, keeping the order in which repeats were given: "a=1", "b=2", "a=3"
// become a with [1, 3] and b with [2]. The first malformed item fails the whole list.
Result<std::map<std::string, std::vector<std::string>>> splitSet(const std::vector<std::string>& items) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& item : items) {
    // Only the first equals sign separates, so "k=x=y" gives the name "k" and the value "x=y", and
    // "k=" gives an empty value. An item such as "=x" is refused below.
    size_t eq = item.find('=');
    if (eq == std::string::npos) return Fail(Errorf("--set {}: want name=value", Quote(item)));
    if (eq == 0) return Fail(Errorf("--set {}: the placeholder name is empty", Quote(item)));
    out[item.substr(0, eq)].push_back(item.substr(eq + 1));
  }
  return out;
}

namespace {

// Builds the options without touching the store, so a bad set item is refused before the import
// begins.
Result<config::ImportOptions> configImportOptions(const ConfigImportParams& p) {
  auto answers = splitSet(p.set);
  if (!answers) return Fail(answers.error());
  config::ImportOptions o;
  o.Set = std::move(*answers);
  o.Apply = p.apply;
  o.SkipRefused = p.skip_refused;
  return o;
}

// A provider the import created serves turns at once: its client goes into the live table.
Status registerCreatedProviders(const ConfigFamily& f, const Context& ctx, const std::vector<std::string>& created) {
  for (const std::string& path : created) {
    // The created list can name other kinds of entries; only provider paths lead to a client. The
    // path "providers/acme" yields the name "acme".
    if (!path.starts_with("providers/")) continue;
    std::string name = path.substr(std::string_view("providers/").size());
    // The list holds paths only, so the row is read back from the database and the client is built
    // from what was stored.
    auto row = db::ProviderByName(*f.db, ctx, name);
    if (!row) {
      return Fail(WrapText(fmt::format("config import: the created provider {}: {}", name, row.error().message()),
                           row.error()));
    }
    // Without an agent service there is no live table to fill, yet the lookup above still runs and
    // can still fail the request.
    if (f.agent != nullptr) f.agent->SetProvider(row->Name, agent::ClientFor(*row));
  }
  return Ok();
}

std::optional<Response> configImport(const ConfigFamily& f, const Call& call) {
  auto p = DecodeParams<ConfigImportParams>(call.req);
  if (!p) return call.answer.error(p.error());
  auto opts = configImportOptions(*p);
  if (!opts) return call.answer.error(opts.error());
  config::DBImporter st(*f.db);
  auto res = config::Import(call.req_ctx, st, p->text, *opts);
  if (!res) return call.answer.error(res.error());
  // This must follow the import, because each created provider is looked up by name in the
  // database. The import's result is sent only once this step succeeds.
  if (auto s = registerCreatedProviders(f, call.req_ctx, res->Created); !s) return call.answer.error(s.error());
  return call.answer.result(res->ToJSON());
}

std::optional<Response> configCheck(const ConfigFamily& f, const Call& call) {
  auto p = DecodeParams<ConfigCheckParams>(call.req);
  if (!p) return call.answer.error(p.error());
  auto answers = splitSet(p->set);
  if (!answers) return call.answer.error(answers.error());
  // The sync store offers the keep-local pins, which the check honours.
  config::DBSyncStore st(*f.db);
  auto res = config::Check(call.req_ctx, st, p->text, {std::move(*answers)});
  if (!res) return call.answer.error(res.error());
  return call.answer.result(res->ToJSON());
}

std::optional<Response> configSync(const ConfigFamily& f, const Call& call) {
  auto p = DecodeParams<ConfigSyncParams>(call.req);
  if (!p) return call.answer.error(p.error());
  auto answers = splitSet(p->set);
  if (!answers) return call.answer.error(answers.error());
  config::SyncOptions o;
  o.Set = std::move(*answers);
  o.Apply = p->apply;
  // The pins and the notice are handed over as decoded, so an unset notice reaches the sync as
  // unset and not as false.
  o.KeepLocal = p->keep_local;
  o.Notice = p->notice;
  config::DBSyncStore st(*f.db);
  auto res = config::Sync(call.req_ctx, st, p->text, o);
  if (!res) return call.answer.error(res.error());
  return call.answer.result(res->ToJSON());
}

}  // namespace

std::optional<Response> DispatchConfig(const ConfigFamily& f, const Call& call) {
  const Request& req = call.req;
  const std::string& m = req.method;
  // Names are tested before the store, so an unknown method is answered as not found even on a
  // server without one. The list also lets the end of the function treat whatever remains as
  // config.export; a name added here needs its own branch above that point.
  if (m != "config.tree" && m != "config.show" && m != "config.export" && m != "config.import" &&
      m != "config.check" && m != "config.sync" && m != "config.sync.status") {
    return MethodNotFound(req);
  }
  // The code below and the helpers dereference the database pointer without testing it again, so
  // this check has to come before them.
  if (f.db == nullptr) return call.answer.error(Error(fmt::format("{}: the server has no store", m)));
  if (m == "config.sync.status") {
    auto p = DecodeParams<ConfigSyncStatusParams>(req);
    if (!p) return call.answer.error(p.error());
    auto res = f.configsync.configSyncStatus(call.req_ctx, *p);
    if (!res) return call.answer.error(res.error());
    return call.answer.result(res->ToJSON());
  }
  // These three decode parameter records of their own, so they branch off before the shared path
  // parameters are read.
  if (m == "config.import") return configImport(f, call);
  if (m == "config.check") return configCheck(f, call);
  if (m == "config.sync") return configSync(f, call);
  const Context& ctx = call.req_ctx;
  auto p = DecodeParams<ConfigPathParams>(req);
  if (!p) return call.answer.error(p.error());
  config::DBSource src(*f.db);

  if (m == "config.tree") {
    auto rows = config::TreeLines(ctx, src, p->path, p->values);
    if (!rows) return call.answer.error(rows.error());
    json::Value nodes = json::Value::array();
    for (const auto& row : *rows) nodes.push_back(row.ToJSON());
    return call.answer.result(json::Value{{"nodes", std::move(nodes)}});
  }
  if (m == "config.show") {
    auto shown = config::Show(ctx, src, p->path);
    if (!shown) return call.answer.error(shown.error());
    return call.answer.result(shown->ToJSON());
  }
  // Only config.export gets this far. The document is built from the store and then emitted as
  // text, each step with its own error. The text goes out as a plain string, unlike the Base64
  // that incoming documents use.
  auto doc = config::Export(ctx, src, p->path);
  if (!doc) return call.answer.error(doc.error());
  auto text = config::Emit(&*doc);
  if (!text) return call.answer.error(text.error());
  return call.answer.result(json::Value{{"text", std::move(*text)}});
}

}  // namespace kiv::rpc
