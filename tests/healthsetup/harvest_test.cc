// `kiv-agent health-setup harvest` reading the store of a running server beside it: ended
// sessions with reads and edits written here, mapped onto the anchors of a checkout.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/served_store.h"
#include "healthsetup/fixture.h"

namespace kiv::healthsetup {
namespace {

// Inserts projects, sessions and tool calls straight into the server's database through db_, then
// runs the agent binary on the same file and compares its output. The checkout is a plain
// directory the tests fill with Write.
class Harvest : public cmd::ServedStoreTest {
 protected:
  Harvest() : ServedStoreTest('h') {}
  void SetUp() override {
    ServeAndLogin();
    checkout_ = dir_.Join("checkout");
    std::filesystem::create_directories(checkout_);
    // The order matters: app_ has to hold its row id before it can serve as the parent of app/sub.
    app_ = Project("app", 0);
    sub_ = Project("app/sub", app_);
    other_ = Project("other", 0);
  }

  // A parent of 0 means a top-level project: parent_id is then left out of the insert, so the
  // column takes its default and not 0. A failed insert is recorded as a test failure and gives id
  // 0.
  int64_t Project(const std::string& name, int64_t parent) {
    auto r = parent ? db_->Exec(ctx_, "INSERT INTO projects (name, parent_id, created_at, updated_at) VALUES (?, ?, 1, 1)",
                                name, parent)
                    : db_->Exec(ctx_, "INSERT INTO projects (name, created_at, updated_at) VALUES (?, 1, 1)", name);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  }
  // The ASSERT leaves this function but not its caller, so Session goes on to its next call after
  // a failed insert.
  void Call(int64_t session, const std::string& tool, const std::string& args, const std::string& output) {
    auto r = db_->Exec(ctx_,
                       "INSERT INTO tool_calls (session_id, call_id, tool, arguments, status, output, created_at) "
                       "VALUES (?, 'c', ?, ?, 'done', ?, 1)",
                       session, tool, args, output);
    ASSERT_TRUE(r) << r.error().message();
  }
  // An ended session that read widely (three reads, 16 KiB in all) and edited the paths.
  int64_t Session(int64_t project, int64_t created_at, const std::string& request,
                  const std::vector<std::string>& edits) {
    auto r = db_->Exec(ctx_,
                       "INSERT INTO sessions (title, created_at, updated_at, project_id, purpose, ended_at) "
                       "VALUES ('s', ?, 1, ?, 'code', ?)",
                       created_at, project, created_at + 1000);
    EXPECT_TRUE(r) << r.error().message();
    const int64_t id = r ? r->last_insert_id : 0;
    auto m = db_->Exec(ctx_, "INSERT INTO messages (session_id, role, content, created_at) VALUES (?, 'user', ?, 1)", id,
                       request);
    EXPECT_TRUE(m) << m.error().message();
    // The three outputs add up to 8000 + 8000 + 384 = 16384 bytes, exactly 16 KiB; changing one
    // size means adjusting another.
    Call(id, "read_file", "{}", std::string(8000, 'r'));
    Call(id, "read_file", "{}", std::string(8000, 'r'));
    Call(id, "read_file", "{}", std::string(384, 'r'));
    // Encoding the arguments as JSON keeps a path with quotes or backslashes valid.
    for (const std::string& p : edits) Call(id, "edit", json::Encode(json::Value{{"path", p}}), "ok");
    return id;
  }
  void Write(const std::string& rel, const std::string& text) {
    const std::filesystem::path p = std::filesystem::path(checkout_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  // The test's arguments come after the defaults, and a repeated flag takes its last value:
  // {"-project", "nope"} replaces "app".
  Ran Agent(std::vector<std::string> args) {
    std::vector<std::string> all = {"health-setup", "harvest", "-db", dir_.Join("server.db"), "-checkout", checkout_,
                                     "-project",     "app"};
    all.insert(all.end(), args.begin(), args.end());
    return Exec(checkout_, home(), KIV_AGENT_PATH, all);
  }

  Context ctx_ = Context::Background();
  std::string checkout_;
  int64_t app_ = 0, sub_ = 0, other_ = 0;
};

TEST_F(Harvest, ProposalsOfTheProjectTree) {
  Write("docs/guide.md", "# One\na\n# Two\nb\n# Three\nc\n");
  Write("limits.go", "package x\n\n// Limit caps things.\nconst Limit = 3\n");
  // Only the first path maps to the checkout; the climbing one and the absolute one are dropped.
  // guide.md gives its first two headings, One and Two, and not Three.
  Session(app_, 1000, "tidy the guide", {"docs/guide.md", "../outside.md", "/abs/docs/guide.md"});
  Session(other_, 1500, "elsewhere", {"docs/guide.md"});
  Session(app_, 1800, "raise the Limit", {"limits.go"});
  // app/sub belongs to the tree of app, so this session counts. "./docs/guide.md" is reduced to
  // docs/guide.md, and gone.md gives nothing because no such file exists.
  Session(sub_, 2000, "make the setup clearer", {"./docs/guide.md", "gone.md"});
  Ran r = Agent({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The newer request wins for both copies of each id; the leaking one is rejected.
  const std::string cand = R"(    {
      "area": "",
      "file": "docs/guide.md",
      "anchor": {
        "kind": "heading",
        "value": "{}"
      },
      "content": "{}",
      "touches": 0,
      "question": "make the setup clearer"
    })";
  // Fills the template's two "{}" in turn: once the first is replaced, the same search finds the
  // second. The heading must not contain "{}" itself, and the content must already be escaped for
  // JSON.
  auto one = [&](const char* v, const char* c) {
    std::string s = cand;
    s.replace(s.find("{}"), 2, v);
    s.replace(s.find("{}"), 2, c);
    return s;
  };
  // Two sessions of app and one of app/sub make 3 read. The two that edited guide.md give two
  // headings apiece, hence 4 clean; repeated ids are kept, not merged.
  const std::string want = "{\n  \"sessions_read\": 3,\n  \"clean\": 4,\n  \"proposed\": [\n" + one("One", "# One\\na") +
                           ",\n" + one("Two", "# Two\\nb") + ",\n" + one("One", "# One\\na") + ",\n" +
                           one("Two", "# Two\\nb") +
                           "\n  ],\n  \"rejected\": [\n    {\n      \"id\": \"limits.go#go-symbol:Limit\",\n      \"why\": "
                           "\"names its anchor \\\"Limit\\\"\"\n    }\n  ]\n}\n";
  EXPECT_EQ(r.out, want);

  // Only sessions created at -since or later.
  r = Agent({"-since", "2000"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The sessions created at 1000 and 1800 fall away, while the one at exactly 2000 stays.
  EXPECT_NE(r.out.find("\"sessions_read\": 1,"), std::string::npos) << r.out;

  // A -max of 0 cuts the proposals to an empty list.
  r = Agent({"-max", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  // "clean" is counted before the cut, so it still says 4.
  EXPECT_NE(r.out.find("\"clean\": 4,\n  \"proposed\": [],\n"), std::string::npos) << r.out;

  r = Agent({"-project", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "health-setup: project \"nope\": not found\n");
}

TEST_F(Harvest, TheNewestTwentyFourOfThirty) {
  std::vector<std::string> edits;
  for (int i = 0; i < 15; ++i) {
    // The path is padded to two digits and the headings are not: file d/f03.md holds "Alpha 3" and
    // "Beta 3". Fifteen files with two headings make the 30 candidates.
    const std::string path = fmt::format("d/f{:02}.md", i);
    Write(path, fmt::format("# Alpha {0}\nx\n# Beta {0}\ny\n", i));
    edits.push_back(path);
  }
  Session(app_, 1000, "tidy things up", edits);
  Ran r = Agent({"-project", "app"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"clean\": 30,\n"), std::string::npos) << r.out;
  auto v = json::Parse(r.out);
  ASSERT_TRUE(v) << v.error().message();
  const auto& proposed = (*v)["proposed"];
  // Stops the test here on a short list, since the checks below index up to 23.
  ASSERT_EQ(proposed.size(), 24u);
  // The first six (f00 to f02) are cut.
  EXPECT_EQ(proposed[0]["file"], "d/f03.md");
  EXPECT_EQ(proposed[23]["file"], "d/f14.md");
  EXPECT_EQ(proposed[23]["anchor"]["value"], "Beta 14");

  // No session qualifies: nothing read, nothing proposed.
  r = Agent({"-project", "app/sub"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The one session belongs to app, the parent, and the tree is followed downwards only. The lists
  // print as null here, unlike the [] that -max 0 leaves.
  EXPECT_EQ(r.out, "{\n  \"sessions_read\": 0,\n  \"clean\": 0,\n  \"proposed\": null,\n  \"rejected\": null\n}\n");
}

}  // namespace
}  // namespace kiv::healthsetup
