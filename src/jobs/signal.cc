#include "jobs/signal.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <csignal>

#include <fmt/core.h>

#include "base/format.h"

namespace kiv::jobs {
namespace {

struct SignalEntry {
  std::string_view name;
  int number;
};

// Numbers as Linux gives them on the machines tool hosts run on; the asserts below keep the
// table honest against this platform's own constants.
constexpr std::array<SignalEntry, 12> kSignals = {{
    {"SIGHUP", 1},
    {"SIGINT", 2},
    {"SIGQUIT", 3},
    {"SIGKILL", 9},
    {"SIGUSR1", 10},
    {"SIGUSR2", 12},
    {"SIGPIPE", 13},
    {"SIGALRM", 14},
    {"SIGTERM", 15},
    {"SIGCONT", 18},
    {"SIGSTOP", 19},
    {"SIGWINCH", 28},
}};
static_assert(SIGHUP == 1 && SIGINT == 2 && SIGQUIT == 3 && SIGKILL == 9 && SIGUSR1 == 10 &&
              SIGUSR2 == 12 && SIGPIPE == 13 && SIGALRM == 14 && SIGTERM == 15 && SIGCONT == 18 &&
              SIGSTOP == 19 && SIGWINCH == 28);

}  // namespace

std::vector<std::string> SignalNames() {
  std::vector<std::string> names;
  names.reserve(kSignals.size());
  for (const auto& s : kSignals) names.emplace_back(s.name);
  std::sort(names.begin(), names.end());
  return names;
}

Result<int> ParseSignal(std::string_view name) {
  std::string upper(TrimSpace(name));
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const auto& s : kSignals) {
    if (s.name == upper) return s.number;
  }
  std::string list;
  for (const auto& n : SignalNames()) {
    if (!list.empty()) list += ", ";
    list += n;
  }
  return Fail(Errorf("jobs: {} is not a signal this host sends (it sends {})", Quote(name), list));
}

std::string SignalName(int sig) {
  for (const auto& s : kSignals) {
    if (s.number == sig) return std::string(s.name);
  }
  // Signals this host does not send are named the same way as those it does ("SIGSEGV" beside
  // "SIGTERM"); only a number the system has no name for is told as one.
  if (const char* abbrev = ::sigabbrev_np(sig); abbrev != nullptr) return fmt::format("SIG{}", abbrev);
  return fmt::format("signal {}", sig);
}

}  // namespace kiv::jobs
