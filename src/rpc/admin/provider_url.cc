/*
 * Kind is tested before name, so a provider named "mock" whose kind is "openai" or "anthropic" is
 * still checked.
 */
#include "rpc/admin/provider_url.h"

#include "llm/errors.h"

namespace kiv::rpc {

Status CheckProviderBaseURL(std::string_view name, std::string_view kind, std::string_view base_url) {
  if (kind == "mock") return Ok();
  if (kind == "anthropic") return llm::CheckAnthropicBaseURL(base_url);
  if (kind != "openai" && name == "mock") return Ok();
  return llm::CheckOpenAIBaseURL(base_url);
}

}  // namespace kiv::rpc
