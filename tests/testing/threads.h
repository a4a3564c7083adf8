// The threads of this process, as /proc/self/task lists them.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

namespace kiv::testing {

// The ids of this process's threads; with a name, only those bearing it (the server's pools name
// theirs). A thread takes its name once it runs: until then it bears the name of the thread that
// started it, so counts of named threads are waited for.
inline std::set<std::string> ThreadsNamed(std::string_view name = {}) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm;
    if (!name.empty()) {
      std::ifstream f(e.path() / "comm");
      if (!std::getline(f, comm) || comm != name) continue;
    }
    out.insert(e.path().filename().string());
  }
  return out;
}

}  // namespace kiv::testing
