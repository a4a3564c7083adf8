// The manual carried in the binary, against the program it describes: the chapters in their
// order with their titles, balanced code fences, every command line of an example naming a real
// role or command, and every command, client command and tool documented where its reader looks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "agent/tools.h"
#include "docs/manual.h"
#include "slashcmd/slashcmd.h"
#include "verbs/verbs.h"

namespace kiv::docs {
namespace {

struct Row {
  int num;
  const char* name;
  const char* title;
};

// The chapters, in contents order, with the titles their first lines carry.
const Row kRows[] = {
    {1, "server", "The server"},
    {2, "clients", "Clients"},
    {3, "updates", "Installing and updating"},
    {4, "tool-hosts", "Tool hosts"},
    {5, "projects", "Projects"},
    {6, "purposes", "Purposes"},
    {7, "tools", "Tools"},
    {8, "models", "Providers, models and aliases"},
    {9, "sessions", "Sessions"},
    {10, "knowledge", "Prompts, memories and skills"},
    {11, "background-jobs", "Background jobs"},
    {12, "workflows", "Subagents and the review loop"},
    {13, "config", "Configuration as a file"},
    {14, "health-setup", "Code health"},
    {15, "troubleshooting", "Troubleshooting"},
    {16, "glossary", "Glossary"},
};

// What the entry point takes as its first word besides the command tree's roots.
const std::set<std::string> kRoles = {"server",       "client",    "tool-host", "help",       "-h",
                                      "--help",       "version",   "-v",        "auth",       "login",
                                      "gen-auth",     "manual",    "forge",     "codehealth", "health-setup",
                                      "navbench",     "structreport"};

class ManualContent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { verbs::Init(); }
  void SetUp() override {
    auto cs = Chapters();
    ASSERT_TRUE(cs.has_value()) << cs.error().message();
    chapters_ = std::move(*cs);
  }
  const Chapter* byName(const std::string& name) const {
    for (const auto& c : chapters_) {
      if (c.Name == name) return &c;
    }
    return nullptr;
  }
  // The heading lines of a chapter, outside fences, lower-cased, without "#" marks.
  static std::vector<std::string> headings(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    bool fenced = false;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("```")) {
        fenced = !fenced;
        continue;
      }
      if (fenced || !line.starts_with("#")) continue;
      const size_t text_at = line.find_first_not_of('#');
      if (text_at == std::string::npos || line[text_at] != ' ') continue;
      std::string h = line.substr(text_at + 1);
      for (char& ch : h) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      out.push_back(h);
    }
    return out;
  }
  std::vector<Chapter> chapters_;
};

TEST_F(ManualContent, TheContentsListNamesEveryChapterInOrder) {
  ASSERT_EQ(chapters_.size(), std::size(kRows) + 1);
  EXPECT_EQ(chapters_[0].Name, "manual");
  for (const Row& r : kRows) {
    const Chapter& c = chapters_[static_cast<size_t>(r.num)];
    EXPECT_EQ(c.Num, r.num);
    EXPECT_EQ(c.Name, r.name);
    EXPECT_EQ(c.Title, r.title) << r.name;
    EXPECT_TRUE(c.Text.starts_with(std::string("# ") + r.title + "\n")) << r.name;
    EXPECT_FALSE(c.Summary.empty()) << r.name;
  }
  // A query that matches nothing lists each chapter once.
  const std::string list = ChapterList(chapters_);
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), static_cast<long>(std::size(kRows)));
}

// Whether one command line of an example names a real role or command path.
::testing::AssertionResult namesACommand(std::vector<std::string> words) {
  size_t i = 1;
  // The global flags come before the verb, with their values.
  while (i < words.size()) {
    const std::string& w = words[i];
    if (w == "-server" || w == "--server" || w == "-db" || w == "--db") {
      i += 2;
    } else if (w.starts_with("-server=") || w.starts_with("--server=") || w.starts_with("-db=") ||
               w.starts_with("--db=")) {
      i += 1;
    } else {
      break;
    }
  }
  if (i >= words.size()) return ::testing::AssertionFailure() << "no verb";
  if (kRoles.contains(words[i])) return ::testing::AssertionSuccess();
  std::vector<std::string> path(words.begin() + static_cast<long>(i), words.end());
  // Shell comments, pipes and redirections end the command.
  for (size_t k = 0; k < path.size(); ++k) {
    if (path[k].starts_with("#") || path[k] == "|" || path[k].starts_with(">") || path[k] == "&&" ||
        path[k] == "2>&1" || path[k] == "&") {
      path.resize(k);
      break;
    }
  }
  if (verbs::ResolveCommand(path).has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "names no command";
}

TEST_F(ManualContent, FencesAreBalancedAndExamplesNameRealCommands) {
  int commands = 0;
  for (const Chapter& c : chapters_) {
    std::istringstream in(c.Text);
    bool fenced = false;
    int line_no = 0;
    // One fenced block's lines; where any line is a prompt ("$ "), only prompt lines are commands
    // and the others are their output.
    std::vector<std::pair<int, std::string>> block;
    auto check = [&] {
      const bool prompted = std::any_of(block.begin(), block.end(),
                                        [](const auto& l) { return l.second.starts_with("$ "); });
      for (const auto& [no, line] : block) {
        std::vector<std::string> words = verbs::Fields(line);
        if (prompted) {
          if (!line.starts_with("$ ")) continue;
          words.erase(words.begin());
        }
        if (words.empty() || words[0] != "kiv-agent") continue;
        ++commands;
        EXPECT_TRUE(namesACommand(words)) << c.Name << ".md:" << no << ": " << line;
      }
      block.clear();
    };
    for (std::string line; std::getline(in, line);) {
      ++line_no;
      if (line.starts_with("```")) {
        if (fenced) check();
        fenced = !fenced;
        continue;
      }
      if (fenced) block.emplace_back(line_no, line);
    }
    EXPECT_FALSE(fenced) << c.Name << ".md ends inside a fenced block";
  }
  EXPECT_GT(commands, 100) << "the examples run the program";
}

TEST_F(ManualContent, EveryCommandHasAHeadingOfItsOwn) {
  std::vector<std::string> all;
  for (const Chapter& c : chapters_) {
    for (auto& h : headings(c.Text)) all.push_back(std::move(h));
  }
  auto headed = [&](const std::string& command) {
    return std::any_of(all.begin(), all.end(), [&](const std::string& h) {
      const size_t at = h.find(command);
      if (at == std::string::npos) return false;
      // The whole command, not the start of a longer word.
      const size_t end = at + command.size();
      return end == h.size() || !(std::isalnum(static_cast<unsigned char>(h[end])) || h[end] == '-');
    });
  };
  for (const verbs::Verb& v : verbs::Verbs()) {
    if (v.Hidden || v.Usage.empty()) continue;
    EXPECT_TRUE(headed(v.Command)) << "no heading names the command " << v.Command;
  }
  for (const std::string role : {"server", "client", "tool-host", "login", "auth", "gen-auth", "forge",
                                  "health-setup", "navbench", "codehealth", "structreport", "version"}) {
    EXPECT_TRUE(headed(role)) << "no heading names " << role;
  }
}

TEST_F(ManualContent, ClientCommandsAndToolsAreDocumentedInTheirChapters) {
  const Chapter* clients = byName("clients");
  ASSERT_NE(clients, nullptr);
  for (const std::string& name : slashcmd::ClientLocalCommands()) {
    EXPECT_NE(clients->Text.find("/" + name), std::string::npos) << "clients.md lacks /" << name;
  }
  for (const std::string& name : verbs::PreparedCommands()) {
    EXPECT_NE(clients->Text.find("/" + name), std::string::npos) << "clients.md lacks /" << name;
  }

  std::set<std::string> tools;
  for (const auto& t : agent::DefaultTools()) tools.insert(t.Name);
  for (const auto& t : {agent::subagentTool(), agent::askParentTool(), agent::keepWatchingTool(), agent::jobTool()}) {
    tools.insert(t.Name);
  }
  for (const auto& t : agent::webTools()) tools.insert(t.Name);
  EXPECT_EQ(tools.size(), 28u);
  const Chapter* chapter = byName("tools");
  ASSERT_NE(chapter, nullptr);
  const auto hs = headings(chapter->Text);
  for (const std::string& name : tools) {
    const bool found = std::any_of(hs.begin(), hs.end(), [&](const std::string& h) {
      return h == name || h == "`" + name + "`" || h.starts_with(name + " ") || h.starts_with("`" + name + "`");
    });
    EXPECT_TRUE(found) << "tools.md has no heading for the tool " << name;
  }
}

// The glossary points at the chapters; a word it defines finds the chapter's section first.
TEST_F(ManualContent, AGlossaryWordFindsTheChaptersSectionFirst) {
  const Chapter* glossary = nullptr;
  for (const auto& c : chapters_) {
    if (c.Name == "glossary") glossary = &c;
  }
  ASSERT_NE(glossary, nullptr);
  for (const char* word : {"drain", "caller", "login blob"}) {
    SCOPED_TRACE(word);
    auto m = ManualSection(chapters_, word);
    ASSERT_TRUE(m.found);
    EXPECT_FALSE(m.text.starts_with(std::string("### ") + word + "\n")) << m.text;
    EXPECT_EQ(glossary->Text.find(m.text), std::string::npos) << "the glossary's entry came first:\n" << m.text;
  }
}

TEST_F(ManualContent, TheWholeManualIsOfTheExpectedSize) {
  const std::string all = Manual();
  EXPECT_FALSE(all.starts_with("kiv-agent manual: ")) << all.substr(0, 200);
  // About 200 KB: far less means chapters are missing, far more that one ran away.
  EXPECT_GT(all.size(), 120u * 1024) << all.size();
  EXPECT_LT(all.size(), 400u * 1024) << all.size();
}

}  // namespace
}  // namespace kiv::docs
