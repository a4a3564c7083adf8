// A checkout in a temporary directory for the health setup's tests: files written by path and
// real git run in it with a fixed identity and no user or system configuration.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "testing/temp_dir.h"

namespace kiv::healthsetup {

struct Ran {
  int status = -1;
  std::string out, err;
};

inline std::vector<std::string> GitEnv(const std::string& home) {
  return {"PATH=/usr/bin:/bin",
          "HOME=" + home,
          "GIT_AUTHOR_NAME=T",
          "GIT_AUTHOR_EMAIL=t@example.invalid",
          "GIT_COMMITTER_NAME=T",
          "GIT_COMMITTER_EMAIL=t@example.invalid",
          "GIT_CONFIG_NOSYSTEM=1",
          "GIT_CONFIG_GLOBAL=/dev/null"};
}

// Runs program with args in dir, its output captured.
inline Ran Exec(const std::string& dir, const std::string& home, const std::string& program,
                const std::vector<std::string>& args) {
  Ran ran;
  process::RunOptions opts;
  opts.on_output = [&](process::Stream s, std::string_view b) {
    (s == process::Stream::kStdout ? ran.out : ran.err).append(b);
  };
  auto r = process::Run(Context::Background(), {.program = program, .args = args, .dir = dir, .env = GitEnv(home)}, opts);
  if (r) ran.status = r->status.Code();
  return ran;
}

class Checkout : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Join("repo");
    std::filesystem::create_directories(root_);
  }

  // Writes root/rel, making its directories.
  void Write(const std::string& rel, const std::string& text) {
    const std::filesystem::path p = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
  }
  std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // A shell command in the checkout; the test fails when it does.
  void Sh(const std::string& cmd) {
    Ran r = Exec(root_, tmp_.path(), "/bin/sh", {"-c", cmd});
    ASSERT_EQ(r.status, 0) << cmd << ": " << r.err;
  }

  kiv::testing::TempDir tmp_;
  std::string root_;
};

}  // namespace kiv::healthsetup
