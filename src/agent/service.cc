#include "agent/service.h"

#include <mutex>

#include "db/config/providers.h"
#include "db/core/db.h"
#include "llm/anthropic.h"
#include "llm/errors.h"
#include "llm/mock.h"
#include "llm/openai.h"

namespace kiv::agent {
namespace {

std::shared_ptr<Provider> MockClient() {
  auto m = std::make_shared<llm::Mock>();
  m->prefix = "[mock] ";
  return m;
}

std::shared_ptr<Provider> OpenAIClient(const db::Provider& row) {
  auto c = std::make_shared<llm::OpenAI>();
  c->base_url = row.BaseURL;
  c->api_key = row.APIKey;
  return c;
}

}  // namespace

std::shared_ptr<Provider> ClientFor(const db::Provider& row) {
  if (row.Kind == "mock") return MockClient();
  if (row.Kind == "openai") return OpenAIClient(row);
  if (row.Kind == "anthropic") {
    auto c = std::make_shared<llm::Anthropic>();
    c->base_url = row.BaseURL;
    c->api_key = row.APIKey;
    return c;
  }
  if (row.Name == "mock") return MockClient();
  return OpenAIClient(row);
}

Status LoadProviders(const Context& ctx, db::DB& db, ProviderTable& table) {
  auto rows = db::ListProviders(db, ctx);
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows) table[row.Name] = ClientFor(row);
  return Ok();
}

Service::Service(db::DB& db, ProviderTable providers)
    : DB(db), providers_(std::move(providers)), fingerprints_(catalog::NewFingerprintLedger()) {}

std::unique_ptr<Service> NewService(db::DB& db, ProviderTable providers) {
  auto s = std::make_unique<Service>(db, std::move(providers));
  s->webFirecrawlBaseURL = std::string(webtools::kFirecrawlBaseURL);
  s->webReg = defaultWebRegistry(*s);
  s->tools_ = buildRegistry(*s);
  return s;
}

const kiv::Logger& Service::log() const {
  if (Logger) return *Logger;
  return *DefaultLogger();
}

std::shared_ptr<Provider> Service::provider(std::string_view name) const {
  std::shared_lock lk(providers_mu_);
  auto it = providers_.find(name);
  return it == providers_.end() ? nullptr : it->second;
}

void Service::SetProvider(const std::string& name, std::shared_ptr<Provider> client) {
  std::unique_lock lk(providers_mu_);
  providers_[name] = std::move(client);
}

const Tool* Service::tool(std::string_view name) const {
  std::shared_lock lk(tools_mu_);
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : &it->second;
}

std::vector<std::string> Service::toolNames() const {
  std::shared_lock lk(tools_mu_);
  std::vector<std::string> out;
  for (const auto& [name, t] : tools_) out.push_back(name);
  return out;
}

std::string SpawnFailureReason(const Error* err) {
  if (!err || Is(*err, Canceled)) return "";
  const auto* st = As<llm::StatusError>(*err);
  if ((st && st->code == 402) || llm::BudgetRefused(*err)) return "budget_refused";
  if ((st && st->code == 400) || !llm::Transient(*err)) return "provider_refused";
  return "provider_unavailable";
}

}  // namespace kiv::agent
