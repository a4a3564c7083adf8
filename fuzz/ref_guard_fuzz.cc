// Feeds arbitrary bytes, as a repository someone else prepared holds them and as a push's dry run
// prints them, to the ref guard's readers: a packed-refs file, a loose ref file, and the
// `push --dry-run --porcelain` listing its push judgment reads. The input is cut at its first two
// NUL bytes into those three parts; the whole input is also read as a session's ledger file. Beyond
// not crashing: every ref read is a line of the packed file with its value, no ref no level keeps
// is read, a loose value holds no white space at its ends, every update read is the destination
// of a listed line, and a ledger read is written back to the same ledger.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "toolhost/git/refguard.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Cut(std::string_view& s) {
  const size_t at = s.find('\0');
  std::string_view part = s.substr(0, at);
  s = at == std::string_view::npos ? std::string_view() : s.substr(at + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  kiv::toolhost::SessionRefEffect e;
  std::set<std::string> branches, worktrees;
  if (kiv::toolhost::ParseSessionLedger(in, e, branches, worktrees).empty()) {
    Check(e.known);
    kiv::toolhost::SessionRefEffect back;
    std::set<std::string> b2, w2;
    Check(kiv::toolhost::ParseSessionLedger(kiv::toolhost::EncodeSessionLedger(e, branches, worktrees), back, b2, w2)
              .empty());
    Check(back.overflow == e.overflow && back.moves == e.moves && back.unrestored == e.unrestored && b2 == branches &&
          w2 == worktrees);
  } else {
    Check(!e.known && e.moves.empty() && e.unrestored.empty() && branches.empty() && worktrees.empty());
  }
  const std::string_view packed = Cut(in);
  const std::string_view loose = Cut(in);
  const std::string_view porcelain = in;

  std::map<std::string, std::string> refs;
  kiv::toolhost::ParsePackedRefs(packed, refs);
  for (const auto& [name, value] : refs) {
    Check(!name.starts_with("refs/remotes/"));
    Check(packed.find(value + " " + name) != std::string_view::npos);
  }
  // A second reading adds nothing: the first value of a name stays.
  auto again = refs;
  kiv::toolhost::ParsePackedRefs(packed, again);
  Check(again == refs);

  const std::string v = kiv::toolhost::LooseRefValue(loose);
  Check(v.size() <= loose.size() && v.size() <= 4096);
  Check(v.empty() || (!Space(v.front()) && !Space(v.back())));
  Check(v.empty() || loose.find(v) != std::string_view::npos);

  for (const auto& to : kiv::toolhost::PushUpdates(porcelain)) {
    Check(porcelain.find(":" + to) != std::string_view::npos);
    Check(to.find('\t') == std::string::npos && to.find('\n') == std::string::npos);
  }
  return 0;
}
