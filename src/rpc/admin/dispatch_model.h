// The "model." family, and the parameter and result records of its methods. The capability
// methods name the provider with "provider", model.observed with "provider" and "model"; every
// other method uses "provider_name" and "name".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "rpc/turns/parts.h"

namespace kiv::rpc {

// model.add, model.rm, model.effort, model.roundtrip: a model, and for some a text value.
struct ModelAddParams {
  std::string provider_name;
  std::string name;
  std::string effort;

  static Result<ModelAddParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};
using ModelEffortParams = ModelAddParams;

struct ModelRmParams {
  std::string provider_name;
  std::string name;

  static Result<ModelRmParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct ModelRoundtripParams {
  std::string provider_name;
  std::string name;
  std::string policy;

  static Result<ModelRoundtripParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct ModelCapabilityParams {
  std::string provider;
  std::string name;
  std::string cap;

  static Result<ModelCapabilityParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct ModelCapabilityResult {
  std::string provider;
  std::string name;
  std::vector<std::string> capabilities;

  static Result<ModelCapabilityResult> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// model.maxtokens ("max_output_tokens"), model.usablecontext ("tokens") and model.budget ("kib"):
// a model and one count, under the key the method names.
struct ModelCountParams {
  std::string provider_name;
  std::string name;
  int64_t count = 0;

  static Result<ModelCountParams> FromJSON(const json::Value& v, std::string_view key);
  json::Value ToJSON(std::string_view key) const;
};

struct ModelServingParams {
  std::string provider_name;
  std::string name;
  bool clear = false;
  int64_t context = 0;
  int64_t output_cap = 0;
  std::string sampler;

  static Result<ModelServingParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct ModelCostParams {
  std::string provider_name;
  std::string name;
  double input = 0;
  double cache_read = 0;
  double cache_write = 0;
  double output = 0;
  std::string currency;  // empty: "$"
  std::optional<double> cache_write_1h;  // absent: hour-long cache writes at cache_write

  static Result<ModelCostParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct ModelAliasSetParams {
  std::string alias;
  std::string provider_name;
  std::string name;
  std::string effort;

  static Result<ModelAliasSetParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct ModelAliasRmParams {
  std::string alias;

  static Result<ModelAliasRmParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct ModelResolveParams {
  std::string project;

  static Result<ModelResolveParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct ModelServingSpec {
  int64_t context = 0;
  int64_t output_cap = 0;
  std::string sampler;

  bool empty() const { return context == 0 && output_cap == 0 && sampler.empty(); }
};

struct ModelResolveResult {
  std::string alias;
  std::string provider;
  std::string model;
  std::string effort;        // left out when empty
  ModelServingSpec serving;  // left out when empty

  static Result<ModelResolveResult> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct ModelObservedParams {
  std::string provider;
  std::string model;

  static Result<ModelObservedParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct ModelObservedResult {
  std::string provider;
  std::string model;
  bool observed = false;
  std::string served;       // left out when empty
  std::string fingerprint;  // left out when empty
  std::string observed_at;  // RFC 3339; the zero time when nothing was observed

  static Result<ModelObservedResult> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// The observed_at of a model nothing was observed for.
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// The "model." methods: the models of the configured providers and the per-model facts turns rely
// on, prices, aliases, and three read-only reports (a project's resolved model, the last observed
// response fingerprint, argument-name drift). The router calls dispatchModel on the requesting connection's executor,
// so calls run on many threads at once; validation and storage are the store's. It holds no state
// and no lock of its own.
class ModelFamily {
 public:
  struct Deps {
    db::DB* db;
    agent::Service* agent;
  };
  explicit ModelFamily(const Deps& d) : db_(d.db), agent_(d.agent) {}
  ModelFamily(const ModelFamily&) = delete;
  ModelFamily& operator=(const ModelFamily&) = delete;

  // Answers one "model." request; a method the family lacks gets "method not found".
  std::optional<Response> dispatchModel(const Call& call);

 private:
  // Constant after construction.
  db::DB* const db_;                      // null: no store, every method refuses
  agent::Service* const agent_;           // model.resolve and the observed fingerprints; may be null
};

}  // namespace kiv::rpc
