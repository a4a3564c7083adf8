// The built-in model catalogue: measured facts about particular providers and models (how a
// provider takes its key and caches, which efforts it accepts, which header carries a session
// key, how much context a model can really use, what a history rewrite costs on it), shipped
// inside the executable as one YAML text and parsed once per process.
//
// The text is read like a reviewed source file: it names its format version, and the reader
// refuses any other version, any key it does not know and any value it cannot type; blocks are
// sorted; every fact carries a dated citation; every block says when it was last verified. An
// absent field means "not measured", never "no". A parsed Catalog is immutable and shared by
// every reader without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kiv::catalog {

inline constexpr int FormatVersion = 1;

// A provider block.
struct Provider {
  std::string kind;  // openai | anthropic
  std::string base_url;
  std::string auth;  // bearer | x-api-key
  std::string cache_mode;  // automatic | opt-in
  std::string cache_ttl_static;
  std::string cache_ttl_roll;
  int64_t default_max_tokens = 0;
  std::vector<std::string> efforts;
  std::string effort_field;
  std::string reasoning_carrier;  // reasoning_content | thinking_signature
  std::string strictness;  // strict | loose
  std::string anthropic_compat_url;
  std::string session_header;
  std::string last_checked;
  std::map<std::string, std::string> evidence;  // fact key to citation
};

// A model block, keyed "provider/name".
struct Model {
  std::string system_fingerprint;  // the deployment the facts were measured on
  std::string last_checked;
  int64_t advertised_context = 0;
  int64_t usable_context = 0;
  std::string reasoning_roundtrip;  // all | current-turn | last-K-rounds | none
  double cache_price_ratio = 0;
  std::string cache_write;  // none | billed
  std::map<std::string, std::string> evidence;
};

// One provider block in the catalogue's listing.
struct ProviderInfo {
  std::string name;
  std::string kind;
  std::vector<std::string> models;  // keys of this provider's model blocks
  std::string last_checked;
  json::Value ToJSON() const;
};

// One model block in the catalogue's listing.
struct ModelInfo {
  std::string name;  // provider/name
  int64_t usable_context = 0;
  std::string last_checked;
  json::Value ToJSON() const;
};

class Catalog {
 public:
  // A new catalogue from YAML text, or the first fault found in it.
  static kiv::Result<std::shared_ptr<const Catalog>> Parse(std::string_view text);

  const std::map<std::string, Provider>& providers() const { return providers_; }
  const std::map<std::string, Model>& models() const { return models_; }

  std::optional<Provider> FindProvider(std::string_view name) const;
  std::optional<Model> FindModel(std::string_view key) const;
  std::vector<std::string> ProviderNames() const;
  std::vector<std::string> ModelNames() const;
  // Every model block whose key's part before the first "/" is provider, in key order.
  std::vector<Model> ModelsFor(std::string_view provider) const;

  // One block as YAML, starting with a comment naming its path, comments inside it kept.
  kiv::Result<std::string> ProviderYAML(std::string_view name) const;
  kiv::Result<std::string> ModelYAML(std::string_view key) const;
  // A key holding "/" is rendered as a model block, any other as a provider block.
  kiv::Result<std::string> Render(std::string_view key) const;

  std::vector<ProviderInfo> ProviderInfos() const;
  std::vector<ModelInfo> ModelInfos() const;

  // Where a block's text lies in the source, for rendering it as written.
  struct BlockSpan {
    int key_line = 0;   // the line of the block's key
    int end_line = 0;   // the first line after the block's region
    int value_pos = 0;  // where the block's value starts
    int value_line = 0;
    int value_column = 0;
  };

 private:
  Catalog() = default;
  std::string RenderSpan(std::string_view path, const BlockSpan& span) const;
  // keep_outer_comments keeps the less indented comment lines at a block's end, which are
  // otherwise taken to belong to the next key.
  std::string RenderSpanLines(std::string_view path, const BlockSpan& span, bool keep_outer_comments) const;

  std::map<std::string, Provider> providers_;
  std::map<std::string, Model> models_;
  std::map<std::string, BlockSpan> provider_blocks_;
  std::map<std::string, BlockSpan> model_blocks_;
  std::string source_;
};

// The compiled-in catalogue. The first call parses; every call returns the same outcome.
kiv::Result<std::shared_ptr<const Catalog>> Load();
// The compiled-in text.
std::string_view EmbeddedText();

}  // namespace kiv::catalog
