// The forge tool against fake command-line clients: a small sh script put first on PATH as tea,
// gh and glab, which logs its argument vector, working directory and (for a run given
// `--input -`) its standard input, and replays canned output, one answer per run when the test
// gives one.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "toolhost/forge/forge.h"
#include "toolhost/git_fixture.h"

namespace kiv::toolhost {

// What gh and glab are given for a JSON body, as the stand-in clients log it.
inline const std::string kIn = " -H Content-Type: application/json --input - < ";

class ForgeTest : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    fake_ = tmp_.Join("fake");
    bin_ = tmp_.Join("bin");
    repo_ = tmp_.Join("repo");
    Sh(tmp_.path(), "mkdir -p fake bin repo && git init -q -b main repo");
    // Shell built-ins where they serve, so a run costs one fork for its output at most.
    std::string script =
        "#!/bin/sh\n"
        "d='" + fake_ + "'\n"
        "n=0; [ -f \"$d/count\" ] && read n < \"$d/count\"; n=$((n+1)); echo $n > \"$d/count\"\n"
        "inp=; for a in \"$@\"; do [ \"$a\" = --input ] && inp=1; done\n"
        "{ echo \"prog=${0##*/} cwd=$PWD mark=$FORGE_FAKE_MARK\"; "
        "for a in \"$@\"; do printf '%s\\n' \"arg=$a\"; done; "
        "if [ -n \"$inp\" ]; then printf 'stdin=%s\\n' \"$(cat)\"; fi; } >> \"$d/log\"\n"
        "pick() { if [ -f \"$d/$1.$n\" ]; then p=\"$d/$1.$n\"; elif [ -f \"$d/$1\" ]; then p=\"$d/$1\"; "
        "else p=; fi; }\n"
        "pick out; [ -s \"$p\" ] && cat \"$p\"\n"
        "pick err; [ -s \"$p\" ] && cat \"$p\" >&2\n"
        "if [ -f \"$d/kill.$n\" ]; then kill -9 $$; fi\n"
        "s=0; pick status; [ -s \"$p\" ] && read s < \"$p\"; exit ${s:-0}\n";
    Write(bin_ + "/tea", script);
    Sh(bin_, "chmod +x tea && ln -s tea gh && ln -s tea glab");
    env_.Set("PATH", bin_ + ":" + std::string(std::getenv("PATH")));
    env_.Set("FORGE_FAKE_MARK", "host-env");
  }

  void Origin(const std::string& url) { Sh(repo_, "git remote add origin '" + url + "'"); }
  // Canned answer of the n-th client run (0: every run without its own).
  void Answer(const std::string& out, int status = 0, const std::string& err = "", int n = 0) {
    std::string sfx = n ? "." + std::to_string(n) : "";
    Write(fake_ + "/out" + sfx, out);
    Write(fake_ + "/status" + sfx, std::to_string(status));
    Write(fake_ + "/err" + sfx, err);
  }
  // Canned answers of runs 1, 2, ... in order; later runs answer the empty list.
  void Answers(const std::vector<std::string>& outs) {
    for (size_t i = 0; i < outs.size(); ++i) Answer(outs[i], 0, "", static_cast<int>(i + 1));
    Answer("[]");
  }
  // Forgets every canned answer and logged run.
  void Reset() {
    for (const auto& e : std::filesystem::directory_iterator(fake_)) std::filesystem::remove(e.path());
  }
  std::string ClientLog() { return Exists(fake_ + "/log") ? Read(fake_ + "/log") : ""; }
  // The argument lines of every run, "prog: a b c" one run a line, with " < " and the standard
  // input after the arguments of a run that read one.
  std::vector<std::string> Runs() {
    std::vector<std::string> runs;
    std::istringstream in(ClientLog());
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("prog=")) {
        runs.push_back(line.substr(5, line.find(' ') - 5) + ":");
      } else if (line.starts_with("arg=") && !runs.empty()) {
        runs.back() += " " + line.substr(4);
      } else if (line.starts_with("stdin=") && !runs.empty()) {
        runs.back() += " < " + line.substr(6);
      }
    }
    return runs;
  }
  kiv::Result<Result> Call(const std::string& args, const std::string& dir = "") {
    Executor ex;
    return ex.Run(Context::Background(), dir.empty() ? repo_ : dir, "forge", args);
  }

  std::string fake_, bin_, repo_;
};

}  // namespace kiv::toolhost
