// Sets or unsets environment variables for one test and puts the old values back.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace kiv::toolhost {

// The first Set or Unset of a key records what the process had, and the destructor writes it back.
// The environment belongs to the whole process, so overlapping instances must end in reverse order
// of creation.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }
  void Set(const std::string& key, const std::string& value) {
    Save(key);
    setenv(key.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& key) {
    Save(key);
    unsetenv(key.c_str());
  }

 private:
  void Save(const std::string& key) {
    // Only the first value counts: after Set("HOME", "a") and Set("HOME", "b"), saving again would
    // restore "a".
    if (saved_.count(key)) return;
    const char* v = std::getenv(key.c_str());
    // nullopt means the variable was absent, which the destructor keeps distinct from an empty
    // value.
    saved_[key] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kiv::toolhost
