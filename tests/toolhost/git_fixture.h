// Real git repositories in a temporary directory for the workspace, context-file and revision
// tests: a bare repository as origin, a base checkout cloned from it, and the session scratch
// root moved into the test's own directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/process.h"
#include "testing/temp_dir.h"
#include "toolhost/scoped_env.h"

namespace kiv::toolhost {

class GitFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("GIT_AUTHOR_NAME", "Test");
    env_.Set("GIT_AUTHOR_EMAIL", "test@example.invalid");
    env_.Set("GIT_COMMITTER_NAME", "Test");
    env_.Set("GIT_COMMITTER_EMAIL", "test@example.invalid");
    env_.Set("GIT_CONFIG_NOSYSTEM", "1");
    env_.Set("GIT_CONFIG_GLOBAL", "/dev/null");
    env_.Set("XDG_RUNTIME_DIR", tmp_.Join("run"));
    env_.Unset("GIT_DIR");
    env_.Unset("GIT_WORK_TREE");
    origin_ = tmp_.Join("origin.git");
    base_ = tmp_.Join("base");
    log_ = std::make_shared<MemorySink>();
    saved_log_ = DefaultLogger();
    SetDefaultLogger(std::make_shared<Logger>(log_, Logger::Format::kDefault));
  }
  void TearDown() override { SetDefaultLogger(saved_log_); }

  // For the tests of what git may run: it asks no one for a password and takes no configuration
  // from the environment the tests were started in.
  void NoPromptsNorInheritedConfig() {
    env_.Set("GIT_TERMINAL_PROMPT", "0");
    env_.Unset("GIT_CONFIG_PARAMETERS");
    env_.Unset("GIT_CONFIG_COUNT");
  }

  // Runs a shell command in dir; the test fails when it does not exit 0. Its standard output.
  std::string Sh(const std::string& dir, const std::string& cmd) {
    std::string out, err;
    process::RunOptions opts;
    opts.on_output = [&](process::Stream s, std::string_view b) {
      (s == process::Stream::kStdout ? out : err).append(b);
    };
    auto r = process::Run(Context::Background(),
                          {.program = "sh", .args = {"-c", cmd}, .dir = dir}, opts);
    EXPECT_TRUE(r && r->status.Success()) << cmd << " in " << dir << ": " << out << err;
    return out;
  }
  std::string Trim(const std::string& s) { return std::string(TrimSpace(s)); }

  // origin.git (bare, default branch main) holding one commit with README and notes.md, and the
  // base checkout cloned from it.
  void MakeOriginAndBase() {
    Sh(tmp_.path(), "git init -q --bare -b main origin.git");
    Sh(tmp_.path(), "git init -q -b main seed && cd seed && echo hello > README && "
                    "echo notes > notes.md && git add . && git commit -qm first && "
                    "git remote add origin ../origin.git && git push -q origin main");
    Sh(tmp_.path(), "git clone -q origin.git base");
  }
  // Commits a change on origin's main through the seed checkout.
  void PushToOrigin(const std::string& file, const std::string& text) {
    Sh(tmp_.Join("seed"), "printf '%s' '" + text + "' > " + file + " && git add " + file +
                              " && git commit -qm 'change " + file + "' && git push -q origin main");
  }
  std::string Read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void Write(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
  }
  bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
  std::string LogText() { return log_->Text(); }

  testing::TempDir tmp_;
  ScopedEnv env_;
  std::string origin_, base_;
  std::shared_ptr<MemorySink> log_;
  std::shared_ptr<Logger> saved_log_;
};

}  // namespace kiv::toolhost
