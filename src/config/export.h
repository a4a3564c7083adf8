// Export: the configuration the store holds as a Document, for the whole install, one kind or one
// node with its subtree. A project node carries only what its own row sets; no node ever carries
// a secret (a provider's API key, a credential's values).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/document.h"
#include "config/tree.h"
#include "db/config/aliases.h"
#include "db/config/capabilities.h"
#include "db/config/costs.h"
#include "db/config/credentials.h"
#include "db/config/forge_adapters.h"
#include "db/config/fragments.h"
#include "db/config/models.h"
#include "db/config/prompts.h"
#include "db/config/providers.h"
#include "db/config/settings.h"
#include "db/projects/projects.h"
#include "db/projects/purposes.h"
#include "db/projects/toolhosts.h"

namespace kiv::db {
class DB;
}

namespace kiv::config {

// The store reads this package makes; the store handle implements it through DBSource, tests may
// stand in their own.
class source {
 public:
  virtual ~source() = default;
  virtual Result<db::SystemPrompt> ActiveSystemPrompt(const Context& ctx) = 0;
  virtual Result<std::map<std::string, int>> AllModelBudgets(const Context& ctx) = 0;
  virtual Result<std::map<std::string, std::vector<std::string>>> AllModelCapabilities(const Context& ctx) = 0;
  virtual Result<std::vector<db::CredentialNames>> CredentialFieldNames(const Context& ctx) = 0;
  virtual Result<std::vector<db::HostRecord>> HostRecords(const Context& ctx) = 0;
  virtual Result<std::vector<db::ForgeAdapter>> ListForgeAdapters(const Context& ctx) = 0;
  virtual Result<std::vector<db::ModelAlias>> ListModelAliases(const Context& ctx) = 0;
  virtual Result<std::vector<db::ModelCost>> ListModelCosts(const Context& ctx) = 0;
  virtual Result<std::vector<db::Model>> ListModels(const Context& ctx) = 0;
  virtual Result<std::vector<db::PromptFragment>> ListPromptFragments(const Context& ctx) = 0;
  virtual Result<std::vector<db::Provider>> ListProviders(const Context& ctx) = 0;
  virtual Result<std::vector<db::Purpose>> ListPurposes(const Context& ctx) = 0;
  virtual Result<std::vector<db::Setting>> ListSettings(const Context& ctx) = 0;
  virtual Result<db::Project> ProjectByName(const Context& ctx, std::string_view name) = 0;
  virtual Result<std::vector<db::Project>> ProjectRows(const Context& ctx) = 0;
};

// The store's reads, one to one.
class DBSource : public source {
 public:
  explicit DBSource(db::DB& db) : db_(db) {}
  Result<db::SystemPrompt> ActiveSystemPrompt(const Context& ctx) override;
  Result<std::map<std::string, int>> AllModelBudgets(const Context& ctx) override;
  Result<std::map<std::string, std::vector<std::string>>> AllModelCapabilities(const Context& ctx) override;
  Result<std::vector<db::CredentialNames>> CredentialFieldNames(const Context& ctx) override;
  Result<std::vector<db::HostRecord>> HostRecords(const Context& ctx) override;
  Result<std::vector<db::ForgeAdapter>> ListForgeAdapters(const Context& ctx) override;
  Result<std::vector<db::ModelAlias>> ListModelAliases(const Context& ctx) override;
  Result<std::vector<db::ModelCost>> ListModelCosts(const Context& ctx) override;
  Result<std::vector<db::Model>> ListModels(const Context& ctx) override;
  Result<std::vector<db::PromptFragment>> ListPromptFragments(const Context& ctx) override;
  Result<std::vector<db::Provider>> ListProviders(const Context& ctx) override;
  Result<std::vector<db::Purpose>> ListPurposes(const Context& ctx) override;
  Result<std::vector<db::Setting>> ListSettings(const Context& ctx) override;
  Result<db::Project> ProjectByName(const Context& ctx, std::string_view name) override;
  Result<std::vector<db::Project>> ProjectRows(const Context& ctx) override;

 private:
  db::DB& db_;
};

// A store-backed interface built on source (an importer, a sync store): the source's reads
// handed to DBSource, so each such class writes only what it adds.
template <class Base>
class DBReads : public Base {
 public:
  explicit DBReads(db::DB& db) : reads_(db) {}
  Result<db::SystemPrompt> ActiveSystemPrompt(const Context& ctx) override { return reads_.ActiveSystemPrompt(ctx); }
  Result<std::map<std::string, int>> AllModelBudgets(const Context& ctx) override { return reads_.AllModelBudgets(ctx); }
  Result<std::map<std::string, std::vector<std::string>>> AllModelCapabilities(const Context& ctx) override {
    return reads_.AllModelCapabilities(ctx);
  }
  Result<std::vector<db::CredentialNames>> CredentialFieldNames(const Context& ctx) override {
    return reads_.CredentialFieldNames(ctx);
  }
  Result<std::vector<db::HostRecord>> HostRecords(const Context& ctx) override { return reads_.HostRecords(ctx); }
  Result<std::vector<db::ForgeAdapter>> ListForgeAdapters(const Context& ctx) override {
    return reads_.ListForgeAdapters(ctx);
  }
  Result<std::vector<db::ModelAlias>> ListModelAliases(const Context& ctx) override {
    return reads_.ListModelAliases(ctx);
  }
  Result<std::vector<db::ModelCost>> ListModelCosts(const Context& ctx) override { return reads_.ListModelCosts(ctx); }
  Result<std::vector<db::Model>> ListModels(const Context& ctx) override { return reads_.ListModels(ctx); }
  Result<std::vector<db::PromptFragment>> ListPromptFragments(const Context& ctx) override {
    return reads_.ListPromptFragments(ctx);
  }
  Result<std::vector<db::Provider>> ListProviders(const Context& ctx) override { return reads_.ListProviders(ctx); }
  Result<std::vector<db::Purpose>> ListPurposes(const Context& ctx) override { return reads_.ListPurposes(ctx); }
  Result<std::vector<db::Setting>> ListSettings(const Context& ctx) override { return reads_.ListSettings(ctx); }
  Result<db::Project> ProjectByName(const Context& ctx, std::string_view name) override {
    return reads_.ProjectByName(ctx, name);
  }
  Result<std::vector<db::Project>> ProjectRows(const Context& ctx) override { return reads_.ProjectRows(ctx); }

 protected:
  DBSource reads_;
};

using Nodes = std::vector<std::shared_ptr<Node>>;

// The document of a path: every kind (empty path), one kind, or one node with its subtree.
Result<Document> Export(const Context& ctx, source& src, std::string_view path);
// The nodes of a kind through its builder; a kind without a builder has none.
Result<Nodes> nodesOfKind(const Context& ctx, source& src, const Kind& kind);
// The nodes narrowed to an identity ("no <kind> node <identity>" when none matches).
Result<Nodes> subtree(std::string_view identity, const Nodes& nodes, const Kind& kind);
// Depth first below node, the node whose path (prefix "/" identity) equals identity.
std::pair<std::string, std::shared_ptr<Node>> findPath(const std::string& prefix, const std::shared_ptr<Node>& node,
                                                       std::string_view identity);
// The node wrapped in field-less carriers named by the segments of its full project name.
std::shared_ptr<Node> carrier(std::string_view name, std::shared_ptr<Node> node);
Error notFound(std::string_view identity, const Kind& kind);

}  // namespace kiv::config
