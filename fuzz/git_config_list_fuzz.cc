// Feeds arbitrary bytes, as the listing `git config --list --show-scope -z` prints of a repository
// someone else prepared, to the reader of that listing and to what turns off the programs it
// names. Beyond not crashing: a listing that reads writes back to the same bytes; every key turned
// off is one the listing holds; and the overrides, quoted for GIT_CONFIG_PARAMETERS, read back as
// git's own dequoting reads them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolhost/core/internal.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// One quoted word at the start of s as git's sq_dequote_step reads it: '...' with '\'' and '\!'
// for the quote and the bang; s is left after it.
std::optional<std::string> Dequote(std::string_view& s) {
  if (s.empty() || s[0] != '\'') return std::nullopt;
  std::string out;
  size_t i = 1;
  while (i < s.size()) {
    if (s[i] != '\'') {
      out += s[i++];
      continue;
    }
    if (i + 3 < s.size() && s[i + 1] == '\\' && (s[i + 2] == '\'' || s[i + 2] == '!') && s[i + 3] == '\'') {
      out += s[i + 2];
      i += 4;
      continue;
    }
    s.remove_prefix(i + 1);
    return out;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = kiv::toolhost::parseGitConfigList(text);
  if (!entries) return 0;
  std::string back;
  for (const auto& e : *entries) {
    back += e.scope + '\0' + e.key;
    if (e.has_value) back += '\n' + e.value;
    back += '\0';
  }
  Check(back == text);

  const auto o = kiv::toolhost::repositoryProgramOverrides(*entries, {"GIT_SSH=/usr/bin/ssh"});
  for (const auto& k : o.keys) {
    bool listed = false;
    for (const auto& e : *entries) listed = listed || (e.key == k && e.scope != "global");
    Check(listed);
  }
  const std::string quoted = kiv::toolhost::gitConfigParameters(o.config);
  std::string_view params = quoted;
  for (size_t i = 0; i < o.config.size(); ++i) {
    if (i > 0) {
      Check(!params.empty() && params[0] == ' ');
      params.remove_prefix(1);
    }
    auto key = Dequote(params);
    Check(key && *key == o.config[i].key && !params.empty() && params[0] == '=');
    params.remove_prefix(1);
    if (o.config[i].has_value) {
      auto value = Dequote(params);
      Check(value && *value == o.config[i].value);
    }
  }
  Check(params.empty());
  return 0;
}
