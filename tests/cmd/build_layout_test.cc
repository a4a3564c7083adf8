// Where the programs land: `make` leaves its optimised kiv-agent at $(BUILD)/kiv-agent, the path
// the README names, and the test tree builds its own under a path of its own, so that `make build`
// and `make test` (CI's command) never take the user's program away or put the test build there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace kiv::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The tools the build runs, found where this tree's build found them.
std::map<std::string, std::string> toolEnv() {
  std::string path = "/usr/bin:/bin";
  for (const std::string tool : {KIV_CMAKE_COMMAND, KIV_MAKE_PROGRAM, KIV_GNU_MAKE}) {
    path = fs::path(tool).parent_path().string() + ":" + path;
  }
  return {{"PATH", path}};
}

// The test tree's kiv-agent, relative to the top of its build tree.
fs::path testProgram() {
  return fs::relative(fs::weakly_canonical(KIV_AGENT_PATH), fs::weakly_canonical(KIV_BINARY_DIR));
}

TEST(BuildLayout, TheTestTreesProgramHasAPathOfItsOwn) {
  EXPECT_EQ(testProgram(), fs::path("bin/kiv-agent"));
  if (std::string_view(KIV_GENERATOR) != "Ninja") GTEST_SKIP() << "the build graph is read from ninja";
  // Nothing the test tree builds writes the top-level kiv-agent.
  kiv::testing::TempDir dir;
  auto r = kiv::testing::RunToEnd(KIV_MAKE_PROGRAM, {"-C", KIV_BINARY_DIR, "-t", "targets", "all"}, dir.path(),
                                  dir.path(), "", toolEnv());
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  bool built = false;
  for (std::string line; std::getline(lines, line);) {
    const std::string target = line.substr(0, line.find(": "));
    // "kiv-agent: phony" names the target; it writes no file.
    if (!line.ends_with(": phony")) {
      EXPECT_NE(target, "kiv-agent") << line;
    }
    if (target == "bin/kiv-agent") built = true;
  }
  EXPECT_TRUE(built) << r.out;
}

class MakeTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    // A small project configured in place of the build tree: `make build` builds it as it would
    // build the real one, next to a kiv-agent that `make` left there.
    project_ = dir_.Join("project");
    build_ = dir_.Join("build");
    fs::create_directories(project_);
    std::ofstream(project_ + "/CMakeLists.txt")
        << "cmake_minimum_required(VERSION 3.20)\nproject(layout NONE)\n"
           "add_custom_target(made ALL COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/made)\n";
    auto conf = kiv::testing::RunToEnd(KIV_CMAKE_COMMAND, {"-S", project_, "-B", build_, "-G", KIV_GENERATOR},
                                       dir_.path(), dir_.path(), "", toolEnv());
    ASSERT_EQ(conf.status, 0) << conf.out << conf.err;
    fs::create_directories(build_ + "/release/bin");
    for (const std::string& p :
         {build_ + "/kiv-agent", build_ + "/release/kiv-agent", build_ + "/release/bin/kiv-agent"}) {
      std::ofstream(p, std::ios::binary) << kProgram;
      ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    }
  }

  // make with the checkout's Makefile on the scratch build tree; its dependency step is not run.
  kiv::testing::Finished make(const std::vector<std::string>& words) {
    std::vector<std::string> args = {"-C", KIV_SOURCE_DIR, "-o", "deps", "BUILD=" + build_, "JOBS=1"};
    args.insert(args.end(), words.begin(), words.end());
    return kiv::testing::RunToEnd(KIV_GNU_MAKE, args, dir_.path(), dir_.path(), "", toolEnv());
  }

  const std::string kProgram = "#!/bin/sh\necho the optimised program\n";
  kiv::testing::TempDir dir_;
  std::string project_, build_;
};

TEST_F(MakeTargets, BuildLeavesMakesProgramInPlace) {
  auto r = make({"build"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(build_ + "/made")) << r.out;
  ASSERT_TRUE(fs::exists(build_ + "/kiv-agent")) << r.out;
  EXPECT_EQ(readAll(build_ + "/kiv-agent"), kProgram);
}

TEST_F(MakeTargets, MakeCopiesWhereTheTreePutsIt) {
  // Dry run: the release tree is not configured here; what counts is the path it copies from.
  auto r = make({"-n", "release", "RELEASE=" + build_ + "/release"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("copy_if_different " + build_ + "/release/" + testProgram().string() + " " + build_ +
                               "/kiv-agent\n"));
}

}  // namespace
}  // namespace kiv::cmd
