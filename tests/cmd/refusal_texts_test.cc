// What a person reads when a verb is refused: the whole text of each refusal, from the real binary
// against a served store, so that no step of the way names the same thing twice.
#include <gtest/gtest.h>

#include "served_store.h"

namespace kiv::cmd {
namespace {

class RefusalTexts : public ServedStoreTest {
 protected:
  RefusalTexts() : ServedStoreTest('r') {}
  void SetUp() override { ServeAndLogin(); }
};

TEST_F(RefusalTexts, EachPrefixIsGivenOnce) {
  const std::string kNoProvider =
      "provider \"nosuch\" not found; `provider list` shows the ones that exist, and `provider add \"nosuch\" "
      "<base_url> [api_key]` adds it";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      // The store names the host in its not-found text; the handler adds nothing.
      {{"tool-host", "forget", "nosuch"}, "kiv-agent: rpc -32000: tool host \"nosuch\": not found\n"},
      {{"tool-host", "set", "nosuch", "user", "x"}, "kiv-agent: rpc -32000: tool host \"nosuch\": not found\n"},
      // The server names the session; the verb adds the id only where it does not.
      {{"session", "end", "999"}, "kiv-agent: rpc -32000: session 999: not found\n"},
      {{"session", "cancel", "999"}, "kiv-agent: rpc -32000: session 999: not found\n"},
      {{"session", "rm", "999"}, "kiv-agent: session 999: rpc -32000: not found\n"},
      {{"session", "end", "998", "999"},
       "kiv-agent: 0 of 2 sessions ended; 2 refused:\n  rpc -32000: session 998: not found\n"
       "  rpc -32000: session 999: not found\n"},
      {{"session", "restartable", "999"}, "kiv-agent: rpc -32000: session 999: not found\n"},
      {{"session", "new", "x", "nosuch"}, "kiv-agent: rpc -32000: bind session to project \"nosuch\": not found\n"},
      // A session or provider that does not exist is named as such, with where to find the ones
      // that do.
      {{"chat", "999", "hi"},
       "kiv-agent: rpc -32000: session 999 not found; `session list` shows the ones that exist\n"},
      {{"provider", "rm", "nosuch"}, "kiv-agent: rpc -32000: not found\n"},
      {{"model", "add", "nosuch/m"}, "kiv-agent: rpc -32000: " + kNoProvider + "\n"},
      {{"model", "alias", "set", "x", "nosuch/m"}, "kiv-agent: rpc -32000: " + kNoProvider + "\n"},
      {{"project", "template", "nosuch", "new"}, "kiv-agent: rpc -32000: template project \"new\": not found\n"},
      {{"config", "export", "projects/nosuch"}, "kiv-agent: rpc -32000: no projects node \"nosuch\"\n"},
      {{"job", "kill", "999"}, "kiv-agent: rpc -32000: no job 999\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = RunBinary(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace kiv::cmd
