// Feeds arbitrary bytes to the readers the ref guard asks a remote with: a remote's `git ls-remote`
// answer (bytes from the network), the repository's remotes as `git config --get-regexp` lists
// them, and the mapping of a fetch refspec back to the remote's ref. The first byte splits the
// rest in two: the answer or listing, and a refspec and a ref name. Beyond not crashing: every ref
// read from an answer is one asked for, with the value its line gives; every remote named is a
// name of the listing; a mapped source comes from the refspec's own source side.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "toolhost/git/refguard.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = rest.empty() ? 0 : data[0] % (rest.size() + 1);
  const std::string_view text = rest.substr(0, cut), tail = rest.substr(cut);

  // The refs asked: the names the tail's lines give, and a few usual ones.
  std::set<std::string> wanted = {"HEAD", "refs/heads/main"};
  for (size_t at = 0; at < tail.size();) {
    const size_t nl = tail.find('\n', at);
    wanted.emplace(tail.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  for (const auto& [ref, value] : kiv::toolhost::RemoteListing(text, wanted)) {
    Check(wanted.count(ref) == 1);
    Check(text.find(value + "\t" + ref) != std::string_view::npos);
  }

  for (const auto& [remote, specs] : kiv::toolhost::ConfiguredRemoteRefspecs(text)) {
    Check(text.find("remote." + remote + ".") != std::string_view::npos);
    for (const auto& spec : specs) Check(text.find(spec) != std::string_view::npos);
  }

  const size_t nl = tail.find('\n');
  const std::string_view spec = tail.substr(0, nl);
  const std::string_view name = nl == std::string_view::npos ? std::string_view() : tail.substr(nl + 1);
  const std::string src = kiv::toolhost::RefspecSourceOf(spec, name);
  if (!src.empty() && spec.find('*') == std::string_view::npos) {
    Check(spec.find(src + ":") != std::string_view::npos);
  }
  return 0;
}
