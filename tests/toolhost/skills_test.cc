#include "toolhost/workspace/skills.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "toolhost/core/internal.h"
#include "toolhost/scoped_env.h"

namespace kiv::toolhost {
namespace {

using kiv::testing::WriteFileText;

using ::testing::StartsWith;

std::string Skill(const std::string& name, const std::string& description) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\nBody.\n";
}

class SkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.path());
    host_ = home_.path() + "/.kiv-agent/skills";
  }
  ScopedEnv env_;
  testing::TempDir home_, repo_;
  std::string host_;
};

TEST_F(SkillsTest, FindsRepoAndHostSkillsSortedBySourceThenName) {
  WriteFileText(repo_.Join("skills/zeta/SKILL.md"), Skill("zeta", "Last by name."));
  WriteFileText(repo_.Join("skills/alpha/SKILL.md"), Skill("alpha", "\"  Kept as written.  \""));
  WriteFileText(repo_.Join("skills/.git/SKILL.md"), Skill(".git", "hidden"));
  WriteFileText(repo_.Join("skills/README.md"), "a stray file");
  WriteFileText(repo_.Join("skills/empty/notes.txt"), "no skill here");
  WriteFileText(host_ + "/mine/SKILL.md", Skill("mine", "A host skill."));
  WriteFileText(repo_.Join("elsewhere/linked/SKILL.md"), Skill("linked", "Through a link."));
  ASSERT_EQ(symlink(repo_.Join("elsewhere/linked").c_str(), repo_.Join("skills/linked").c_str()), 0);

  SkillScanResult r = ScanSkills(7, repo_.path(), "skills");
  ASSERT_EQ(r.skills.size(), 4u);
  EXPECT_EQ(r.skills[0].name, "mine");
  EXPECT_EQ(r.skills[0].source, "host");
  EXPECT_EQ(r.skills[0].dir, host_ + "/mine");
  EXPECT_EQ(r.skills[1].name, "alpha");
  EXPECT_EQ(r.skills[1].description, "  Kept as written.  ");
  EXPECT_EQ(r.skills[2].name, "linked");
  EXPECT_EQ(r.skills[3].name, "zeta");
  EXPECT_EQ(r.skills[3].source, "repo");
  ASSERT_EQ(r.malformed.size(), 1u);
  EXPECT_EQ(r.malformed[0].path, repo_.Join("skills/empty"));
  EXPECT_EQ(r.malformed[0].reason, "no readable SKILL.md: open " + repo_.Join("skills/empty/SKILL.md") +
                                       ": no such file or directory");
  EXPECT_TRUE(r.notes.empty());

  json::Value v = r.ToJSON();
  EXPECT_EQ(json::Encode(v["skills"][0]),
            R"({"name":"mine","dir":")" + host_ + R"(/mine","description":"A host skill.","source":"host"})");
  EXPECT_FALSE(v.contains("notes"));
  EXPECT_EQ(json::Encode(SkillScanResult{}.ToJSON()), "{}");
}

TEST_F(SkillsTest, MissingDirectoriesAndNotes) {
  WriteFileText(host_ + "/mine/SKILL.md", Skill("mine", "A host skill."));
  SkillScanResult none = ScanSkills(0, repo_.path(), "");
  EXPECT_EQ(none.skills.size(), 1u);
  EXPECT_TRUE(none.notes.empty());

  SkillScanResult missing = ScanSkills(0, repo_.path(), "no/such");
  EXPECT_EQ(missing.skills.size(), 1u);
  EXPECT_EQ(missing.notes, (std::vector<std::string>{
                               "the project's skills_dir \"no/such\" is not a directory on this "
                               "host (under \"" + repo_.path() + "\")"}));

  // No home skills directory: no note.
  env_.Set("HOME", repo_.path());
  EXPECT_TRUE(ScanSkills(0, repo_.path(), "").notes.empty());
  EXPECT_TRUE(ScanSkills(0, repo_.path(), "").skills.empty());
}

TEST_F(SkillsTest, MalformedSkillsCarryTheirReason) {
  struct Case {
    const char* dir;
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"crlf", "---\r\nname: crlf\r\ndescription: Windows ends.\r\n---\r\nBody\r\n", ""},
      {"nofront", "name: x\n", "SKILL.md does not start with a --- frontmatter block"},
      {"open", "---\nname: open\n", "SKILL.md has no closing --- frontmatter delimiter"},
      {"empty", "---\n---\n", "the frontmatter has no name field"},
      {"noname", "---\ndescription: d\n---\n", "the frontmatter has no name field"},
      {"nodesc", "---\nname: nodesc\ndescription: \"  \"\n---\n", "the frontmatter has no description"},
      {"other", Skill("another", "d"),
       "the frontmatter name \"another\" does not match the directory name \"other\""},
      {"Upper", Skill("Upper", "d"),
       "the name \"Upper\" is not valid: lowercase letters, numbers and single hyphens only, "
       "1-64 characters"},
      {"listname", "---\nname: [a, b]\ndescription: d\n---\n",
       "the frontmatter does not parse: line 2: name must be a text, not a list"},
      {"badmeta", "---\nname: badmeta\ndescription: d\nmetadata: 3\n---\n",
       "the frontmatter does not parse: line 4: metadata must be a mapping, not a text"},
      {"okmeta", "---\nname: okmeta\ndescription: d\nmetadata: {a: 1}\nallowed-tools: [x]\nextra: y\n---\n", ""},
      {"twice", "---\nname: twice\nname: twice\ndescription: d\n---\n",
       "the frontmatter does not parse: line 3: mapping key \"name\" already defined"},
      {"badyaml", "---\nname: [unclosed\ndescription: d\n---\n", "the frontmatter does not parse: "},
      {"scalar", "---\njust text\n---\n",
       "the frontmatter does not parse: line 2: the frontmatter is a text, not a mapping of keys"},
      {"d1024", Skill("d1024", std::string(1023, 'x') + "é"), ""},
      {"d1025", Skill("d1025", std::string(1024, 'x') + "é"),
       "the description is longer than the 1024 characters the specification allows"},
  };
  for (const auto& c : cases) WriteFileText(repo_.Join(std::string("s/") + c.dir + "/SKILL.md"), c.text);
  SkillScanResult r = ScanSkills(0, repo_.path(), "s");
  std::map<std::string, std::string> reasons;
  for (const auto& m : r.malformed) reasons[m.path] = m.reason;
  std::set<std::string> found;
  for (const auto& s : r.skills) found.insert(s.name);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    std::string path = repo_.Join(std::string("s/") + c.dir);
    if (c.reason.empty()) {
      EXPECT_TRUE(found.count(c.dir));
      EXPECT_FALSE(reasons.count(path)) << reasons[path];
    } else if (std::string(c.dir) == "badyaml") {
      EXPECT_THAT(reasons[path], StartsWith(c.reason));
      EXPECT_THAT(reasons[path], ::testing::Not(::testing::HasSubstr("yaml-cpp")));
    } else {
      EXPECT_EQ(reasons[path], c.reason);
    }
  }
}

TEST(SkillNameTest, Grammar) {
  for (const char* ok : {"a", "pdf-tools", "a1", "x-1-y"}) EXPECT_EQ(skillNameError(ok, ""), "") << ok;
  for (const char* bad : {"A", "a--b", "-a", "a-", "a_b", ""}) {
    EXPECT_THAT(skillNameError(bad, ""), StartsWith("the name ")) << bad;
  }
  EXPECT_EQ(skillNameError(std::string(64, 'a'), ""), "");
  EXPECT_THAT(skillNameError(std::string(65, 'a'), ""), StartsWith("the name "));
  EXPECT_EQ(skillNameError("ab", "cd"),
            "the frontmatter name \"ab\" does not match the directory name \"cd\"");
}

TEST(SkillParamsTest, ReadAndWritten) {
  auto v = json::Parse(R"({"session_id":4,"cwd":"/w","skills_dir":"skills"})");
  auto p = SkillScanParams::FromJSON(*v);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->session_id, 4);
  EXPECT_EQ(p->skills_dir, "skills");
  EXPECT_EQ(json::Encode(p->ToJSON()), R"({"session_id":4,"cwd":"/w","skills_dir":"skills"})");
  EXPECT_EQ(json::Encode(SkillScanParams{.cwd = "/w"}.ToJSON()), R"({"cwd":"/w"})");
  EXPECT_FALSE(SkillScanParams::FromJSON(*json::Parse(R"({"cwd":3})")));
}

}  // namespace
}  // namespace kiv::toolhost
