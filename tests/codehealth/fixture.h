// Shared pieces of the code-health tests: files in a temporary directory and a baseline that
// passes every load check, for the tests to bend one field at a time.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace kiv::codehealth {

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A baseline that loads: two metrics, both watched, one epoch run.
inline nlohmann::ordered_json GoodBaseline() {
  return nlohmann::ordered_json::parse(R"({
    "schema": 4,
    "tree": "0123456789abcdef0123456789abcdef01234567",
    "taken": "2026-01-05T10:00:00Z",
    "metrics": {
      "funcs > 80 lines": {"value": 10, "taken": "2026-01-05"},
      "docs/index.md bytes": {"value": 2000, "taken": "2026-01-05"}
    },
    "structural": null,
    "benchmark": {
      "source": "navbench",
      "question_set": {"version": "qs-1", "file": ".kiv/health/questions.json"},
      "model_resolved": {"provider": "acme", "model": "m1", "effort": "high"},
      "runs": [{"tag": "epoch", "tree": "fedcba9876543210", "questions": 20, "scored": 19, "degenerate": 1,
                "tool_calls": 300, "input_tokens": 100000}]
    },
    "trigger": {
      "metrics": {"over_pct": 20, "need": 1, "watch": ["funcs > 80 lines", "docs/index.md bytes"]},
      "benchmark": {"metric": "clean input tokens", "window": 3, "threshold": 1.5}
    }
  })");
}

}  // namespace kiv::codehealth
