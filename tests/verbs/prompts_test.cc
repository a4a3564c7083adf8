// The prompt verbs and the per-session tool and attribute reports: what each sends, what it
// refuses before sending anything, and the text it prints from an answer.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "verbs/prompts.h"
#include "verbs/toolreports.h"

#include "recorder.h"

namespace kiv::verbs {
namespace {

using Json = nlohmann::ordered_json;

using Recorder = RecordingCaller;

// The text of a failure, and whether it is a usage error.
std::pair<std::string, bool> refusal(const Result<std::string>& r) {
  // A success is folded into the text, so a verb that should have refused shows its output in the
  // mismatch instead of having error() read from a result that holds a value.
  if (r) return {"(succeeded: " + *r + ")", false};
  return {r.error().message(), IsUsageError(r.error())};
}

// Drives the whole printout through one answer: two message contents that are strings, one that is
// a list of parts, and two fragments that differ in their flags.
TEST(PromptShow, PrintsTheMessagesAndTheFragmentRows) {
  Recorder c;
  const std::string long_text(300, 'x');
  c.answers["prompt.show"] = Json{
      {"fragments",
       Json::array({Json{{"name", "base"}, {"category", "purpose"}, {"source", "store"}, {"sort_order", 10},
                         {"matched", true}},
                    Json{{"name", "lsp-hints"}, {"category", "env"}, {"source", "store"}, {"sort_order", 3},
                         {"matched", false}, {"disabled", true}}})},
      {"messages",
       Json::array({Json{{"role", "system"}, {"content", "be \"brief\"\nand kind"}},
                    Json{{"role", "user"}, {"content", long_text}},
                    Json{{"role", "user"},
                         {"content", Json::array({Json{{"type", "text"}, {"text", "look"}},
                                                  Json{{"type", "image_url"},
                                                       {"image_url", Json{{"url", "data:image/png;base64,AAAA"}}}}})}}})}};
  // The word "-4" is read as a session number, not as a flag, so the request below carries the
  // integer -4.
  auto out = PromptShow(kCtx, c, {"-4"});
  ASSERT_TRUE(out) << out.error().message();
  // Contents are printed as quoted, escaped strings, so a newline inside a prompt can't break the
  // one-line-per-message layout. The 300 x's come out as 200. A content list gives its text
  // followed by the number of parts, the image counted but not shown. Fragment names are padded to
  // 24 characters, category and source to 8 each. The bracketed marks appear only on the row with
  // matched false and disabled true, and the last line has no newline.
  EXPECT_EQ(*out, "assembled prompt:============================\n"
                  "  [0] \"be \\\"brief\\\"\\nand kind\"\n"
                  "  [1] \"" + std::string(200, 'x') + "\"\n"
                  "  [2] \"look [2 content parts]\"\n"
                  "    base                     purpose  store    order=10\n"
                  "    lsp-hints                env      store    order=3  [not selected]  [disabled]");
  // ASSERT rather than EXPECT, because the next line indexes calls[0] and would read past the end
  // of an empty vector.
  ASSERT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(c.calls[0].second, (Json{{"session_id", -4}}));
}

TEST(PromptShow, NoFragmentsAndTheWordsItTakes) {
  Recorder c;
  // A null fragment list counts as an empty one: the rows give way to "(no fragments)".
  c.answers["prompt.show"] = Json{{"fragments", nullptr},
                                  {"messages", Json::array({Json{{"role", "system"}, {"content", "a"}},
                                                            Json{{"role", "user"}, {"content", "b"}}})}};
  auto out = PromptShow(kCtx, c, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "assembled prompt:============================\n  [0] \"a\"\n  [1] \"b\"\n(no fragments)");
  // Three ways to ask for the same thing: no word, an explicit "0", and the bare group, which
  // falls through to show. The loop below expects session_id 0 in each request.
  ASSERT_TRUE(PromptShow(kCtx, c, {"0"}));
  ASSERT_TRUE(PromptGroupArgs(kCtx, c, {}));
  ASSERT_EQ(c.calls.size(), 3u);
  for (const auto& call : c.calls) EXPECT_EQ(call.second, (Json{{"session_id", 0}}));

  // Only one whole integer is accepted. A second word, a fraction and a leading space are refused
  // as misuse, so "1.5" isn't cut to 1 and " 3" isn't trimmed to 3.
  for (const Args& words : {Args{"x"}, Args{"1", "2"}, Args{"1.5"}, Args{" 3"}}) {
    EXPECT_EQ(refusal(PromptShow(kCtx, c, words)), std::make_pair(std::string("usage: prompt show [session]"), true));
  }
  // An unknown word after the group isn't tried as a session for show; it gets the usage line of
  // the whole group.
  EXPECT_EQ(refusal(PromptGroupArgs(kCtx, c, {"bogus"})).first,
            "usage: prompt show [session] | prompt set | prompt list | prompt use | prompt fragment list|add|set|rm");
  // Still the three calls from above: the refused words were stopped before the caller was
  // reached.
  EXPECT_EQ(c.calls.size(), 3u);
}

TEST(PromptShow, SummaryCutsAtTwoHundredBytesAndEscapesWhatItCut) {
  llm::Message m;
  // 199 a's plus the first byte of é (0xc3 0xa9) make exactly 200 bytes. The lone 0xc3 left at the
  // end isn't valid UTF-8, so it is printed as the escape \xc3 instead of a raw broken byte.
  m.content = std::string(199, 'a') + "é tail";  // the cut falls inside the two-byte é
  EXPECT_EQ(summarize(m), "\"" + std::string(199, 'a') + "\\xc3\"");
  // The literal holds a tab followed by "here"; the summary must show it as a backslash and a t.
  m.content = "tab\there";
  EXPECT_EQ(summarize(m), "\"tab\\there\"");
}

// A key that no word names must be absent from the result, not present with a default. This
// matters for set, where the request then holds just the fields to change.
TEST(FragmentArgs, ReadsOnlyTheKeysTheWordsSet) {
  struct Case {
    Args words;
    size_t min;
    Json want;
  };
  // List values are split at commas, trimmed, and emptied of blank items: "a,,b" gives a and b,
  // while " , " gives an empty array that is still sent. Flags may stand before the name, and a
  // repeated flag keeps its last value, so "--enabled True" then "--enabled 0" ends as false. A
  // single-dash word such as "-x" is content, "-3" is taken as the value of --order, and an empty
  // category is kept as an empty string.
  const std::vector<Case> cases = {
      {{"n", "c", "--requires", "a,,b", "--order", "5"}, 2,
       Json{{"name", "n"}, {"content", "c"}, {"requires", {"a", "b"}}, {"sort_order", 5}}},
      {{"n", "--requires", " a , b ,", "--forbids", " , "}, 1,
       Json{{"name", "n"}, {"requires", {"a", "b"}}, {"forbids", Json::array()}}},
      {{"n", "--disabled"}, 1, Json{{"name", "n"}, {"enabled", false}}},
      {{"--enabled", "True", "n", "--enabled", "0"}, 1, Json{{"name", "n"}, {"enabled", false}}},
      {{"n", "-x", "--category", "", "--order", "-3"}, 1,
       Json{{"name", "n"}, {"content", "-x"}, {"category", ""}, {"sort_order", -3}}},
  };
  // Each row brings its own minimum of positional words, since the name alone is enough in some
  // rows and the first also needs content.
  for (const auto& c : cases) {
    auto got = parseFragmentArgs("usage: x", c.words, c.min);
    ASSERT_TRUE(got) << ::testing::PrintToString(c.words) << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.words);
  }
  // Most rows already have the two words they need, so what is refused is the flag part.
  // --disabled takes no value: a "true" or "false" after it counts as a third positional word. A
  // bare "--" isn't accepted as an end-of-flags mark.
  const std::vector<Args> refused = {
      {"n"},                        // below the minimum of two
      {"n", "x", "y"},              // three positional words
      {"n", "c", "--disabled", "true"},
      {"n", "c", "--disabled", "false"},
      {"n", "c", "--enabled", "maybe"},
      {"n", "c", "--order", "five"},
      {"n", "c", "--order"},
      {"n", "c", "--color", "red"},
      {"n", "c", "--", "x"},
  };
  for (const auto& words : refused) {
    auto got = parseFragmentArgs("usage: x", words, 2);
    // Must stop the test here, since the lines below read the error, which a successful result
    // doesn't have.
    ASSERT_FALSE(got) << ::testing::PrintToString(words);
    EXPECT_TRUE(IsUsageError(got.error()));
    // The parser returns the usage string it was handed, unchanged, which lets add and set share
    // it and still print their own usage.
    EXPECT_EQ(got.error().message(), "usage: x");
  }
}

TEST(FragmentVerbs, SendAndReport) {
  Recorder c;
  // The id in the add message comes from this answer. The answer to set holds no name, so the name
  // printed for an update has to come from the words.
  c.answers["prompt.fragment.add"] = Json{{"id", 7}, {"name", "n"}};
  c.answers["prompt.fragment.set"] = Json{{"ok", true}};
  c.answers["prompt.fragment.delete"] = Json{{"name", "n"}};
  c.answers["prompt.fragment.list"] = Json{
      {"fragments", Json::array({Json{{"name", "n"}, {"category", "purpose"}, {"sort_order", 5}, {"enabled", true},
                                      {"requires", Json::array()}, {"forbids", Json::array()}},
                                 Json{{"name", "a-rather-long-fragment-name"}, {"category", "env"}, {"sort_order", 1234},
                                      {"enabled", false}, {"requires", {"x", "y"}}, {"forbids", {"z"}}}})}};

  // value_or("") turns a failure into an empty string, so a refused call shows up as a mismatch
  // and the remaining checks still run.
  EXPECT_EQ(PromptFragmentArgs(kCtx, c, {"add", "n", "c"}).value_or(""), "prompt fragment \"n\" added (id 7)");
  EXPECT_EQ(PromptFragmentArgs(kCtx, c, {"set", "n", "--disabled"}).value_or(""), "prompt fragment \"n\" updated");
  // Disabling sends no content key, so the request doesn't carry an empty text for the fragment.
  EXPECT_EQ(c.calls.back().second, (Json{{"name", "n"}, {"enabled", false}}));
  // Words after the name are ignored by delete, and the request holds just the name.
  EXPECT_EQ(PromptFragmentArgs(kCtx, c, {"delete", "n", "extra"}).value_or(""), "prompt fragment \"n\" deleted");
  EXPECT_EQ(c.calls.back(), std::make_pair(std::string("prompt.fragment.delete"), Json{{"name", "n"}}));
  // rm must send the same method as delete: the recorder has an answer under
  // prompt.fragment.delete and would fail any other name.
  EXPECT_EQ(PromptFragmentArgs(kCtx, c, {"rm", "n"}).value_or(""), "prompt fragment \"n\" deleted");
  // The padding is a minimum, not a limit. The 27-character name and the order 1234 push their
  // rows to the right and are printed whole. Empty requires and forbids lists show as "-", and the
  // extra word after list is ignored.
  EXPECT_EQ(PromptFragmentArgs(kCtx, c, {"list", "ignored"}).value_or(""),
            "n                        purpose    order=5   on   requires=- forbids=-\n"
            "a-rather-long-fragment-name env        order=1234 off  requires=x,y forbids=z");
  // Snapshot of the call count; each refusal below must leave it as it is.
  const size_t sent = c.calls.size();

  EXPECT_EQ(refusal(PromptFragmentArgs(kCtx, c, {})), std::make_pair(std::string("usage: prompt fragment list|add|set|rm"), true));
  EXPECT_EQ(refusal(PromptFragmentArgs(kCtx, c, {"show"})).first, "usage: prompt fragment list|add|set|rm");
  EXPECT_EQ(refusal(PromptFragmentArgs(kCtx, c, {"rm"})).first, "usage: prompt fragment rm <name>");
  // With one word, add lacks its content, while set above accepted a name without content; the
  // brackets around <content> in the set usage show the same difference.
  EXPECT_EQ(refusal(PromptFragmentArgs(kCtx, c, {"add", "n"})).first,
            "usage: prompt fragment add <name> <content> [--requires a,b] [--forbids c] [--category <cat>] [--order N] "
            "[--enabled true|false] [--disabled]");
  EXPECT_EQ(refusal(PromptFragmentArgs(kCtx, c, {"set", "n", "x", "y"})).first,
            "usage: prompt fragment set <name> [<content>] [--requires a,b] [--forbids c] [--category <cat>] [--order "
            "N] [--enabled true|false] [--disabled]");
  // Called directly, without the word parsing, the verb still refuses an empty name itself.
  EXPECT_EQ(refusal(PromptFragmentRM(kCtx, c, "")).first, "usage: prompt fragment rm <name>");
  EXPECT_EQ(c.calls.size(), sent);

  // Replaces the earlier answer to show that a null list gives a sentence instead of empty output.
  c.answers["prompt.fragment.list"] = Json{{"fragments", nullptr}};
  EXPECT_EQ(PromptFragmentList(kCtx, c).value_or(""), "no prompt fragments");
}

TEST(PromptVersions, SetListAndUse) {
  Recorder c;
  c.answers["prompt.set"] = Json{{"version", 3}};
  c.answers["prompt.use"] = Json{{"version", 2}};
  c.answers["prompt.list"] = Json{{"versions", Json::array({Json{{"version", 3}, {"content", "third\nmore"}, {"active", false}},
                                                            Json{{"version", 2}, {"content", "second"}, {"active", true}}})}};
  // The version number is taken from the answer, since the request holds only the text. The
  // trailing newlines must reach the server as given.
  EXPECT_EQ(PromptSet(kCtx, c, "text\n\n").value_or(""), "system prompt v3 is now active");
  EXPECT_EQ(c.calls.back().second, (Json{{"content", "text\n\n"}}));
  // Rows keep the order of the answer. Only the first line of each content is shown, so
  // "third\nmore" becomes "third", and the star marks the active version.
  EXPECT_EQ(PromptList(kCtx, c).value_or(""), "  v3  third\n* v2  second");
  // "+2" parses as 2. The printed number alone wouldn't prove that, as the answer also says 2, so
  // the request is checked next.
  EXPECT_EQ(PromptUseArgs(kCtx, c, {"+2"}).value_or(""), "system prompt v2 is now active");
  EXPECT_EQ(c.calls.back().second, (Json{{"version", 2}}));
  const size_t sent = c.calls.size();

  EXPECT_EQ(refusal(PromptSet(kCtx, c, "")), std::make_pair(std::string("usage: prompt set <text...>"), true));
  EXPECT_EQ(refusal(PromptUseArgs(kCtx, c, {"two"})), std::make_pair(std::string("usage: prompt use <version>"), true));
  // Text given as words is refused with a message pointing at stdin, so a prompt isn't rebuilt
  // from words that have lost their spacing and line breaks.
  EXPECT_EQ(refusal(PromptSetArgs(kCtx, c, {"inline"})).first,
            "usage: prompt set — the prompt is read from stdin, not the argument line (prompt set < prompt.txt)");
  EXPECT_EQ(c.calls.size(), sent);

  c.answers["prompt.list"] = Json{{"versions", Json::array()}};
  EXPECT_EQ(PromptList(kCtx, c).value_or(""), "no system prompt versions");
}

TEST(PromptVersions, SetReadsTheWholeInputAndRefusesABlankOne) {
  int fds[2];
  // Returns the read end of a new pipe already holding the text. The write end is closed so that
  // the reader reaches end of input instead of waiting. The write happens before anyone reads, so
  // the text has to fit in the pipe's buffer. The caller closes the returned descriptor before the
  // next use, which overwrites fds.
  auto piped = [&fds](const std::string& text) {
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    return fds[0];
  };
  Recorder c;
  c.answers["prompt.set"] = Json{{"version", 1}};
  int fd = piped(" You are terse.\n\n");
  EXPECT_EQ(PromptSetFromFD(kCtx, c, fd).value_or(""), "system prompt v1 is now active");
  ::close(fd);
  ASSERT_EQ(c.calls.size(), 1u);
  // The leading space and both final newlines arrive intact: the blank check must not trim what is
  // sent.
  EXPECT_EQ(c.calls[0].second, (Json{{"content", " You are terse.\n\n"}}));

  // Spaces, tabs and newlines alone count as no prompt, and the refusal is a usage error.
  fd = piped(" \n\t\n");
  EXPECT_EQ(refusal(PromptSetFromFD(kCtx, c, fd)),
            std::make_pair(std::string("usage: prompt set — pipe the prompt via stdin: prompt set < prompt.txt"), true));
  ::close(fd);
  // A descriptor that cannot be read (a directory) is a plain failure naming the read.
  fd = ::open("/", O_RDONLY | O_DIRECTORY);
  // The open has to succeed, so that the failure checked below comes from the read.
  ASSERT_GE(fd, 0);
  auto r = refusal(PromptSetFromFD(kCtx, c, fd));
  ::close(fd);
  // Only the prefix is compared, because the rest is the reason the read gave. The false flag
  // below separates this failure from misuse.
  EXPECT_THAT(r.first, ::testing::StartsWith("read prompt from stdin: "));
  EXPECT_FALSE(r.second);
  // The single call is the successful set at the top; neither the blank input nor the failed read
  // sent one.
  EXPECT_EQ(c.calls.size(), 1u);
}

TEST(SessionReportArgs, TurnFlagsIdsAndRefusals) {
  using P = std::pair<int64_t, int64_t>;
  // The pair is session id, then turn. --turn may stand on either side of the id, the last one
  // wins when repeated, and a missing one gives 0. A failed parse would compare as (0, 0), which
  // none of these rows expects.
  EXPECT_EQ(parseSessionAttributesArgs({"7", "--turn", "3"}).value_or(P{}), P(7, 3));
  EXPECT_EQ(parseSessionAttributesArgs({"--turn", "3", "7"}).value_or(P{}), P(7, 3));
  EXPECT_EQ(parseSessionAttributesArgs({"--turn", "3", "7", "--turn", "9"}).value_or(P{}), P(7, 9));
  EXPECT_EQ(parseToolListArgs({"7"}).value_or(P{}), P(7, 0));

  struct Case {
    Args words;
    bool tool_list;
    std::string err;
    bool usage;
  };
  // The two parsers share their rules but not their wording, so tool_list picks which one a row
  // runs. An explicit turn 0 is refused because 0 already stands for "no turn given". A missing id
  // gets the usage line from one parser and a sentence about interactive clients from the other.
  const std::vector<Case> cases = {
      // Every refusal of the words is a misuse, and says which word.
      {{"7", "--turn", "0"}, false, "--turn \"0\": want a positive turn number", true},
      {{"7", "--turn", "x"}, true, "--turn \"x\": want a positive turn number", true},
      {{"7", "--turn"}, false, "--turn needs a turn number", true},
      {{"7", "8"}, false, "session attributes: one session id, got a second: \"8\"", true},
      {{"7", "8"}, true, "tool list: one session id, got a second: \"8\"", true},
      {{"7", "-v"}, false, "unknown flag \"-v\" (usage: session attributes <id> [--turn N])", true},
      {{"7", "--all"}, true, "unknown flag \"--all\" (usage: tool list <id> [--turn N])", true},
      {{"--turn", "2"}, false, "usage: session attributes <id> [--turn N]", true},
      {{"--turn", "2"}, true, "a session id is required (the interactive clients inject the attached session)", true},
      {{"abc"}, true, "invalid session id: abc", true},
  };
  for (const auto& c : cases) {
    auto got = c.tool_list ? parseToolListArgs(c.words) : parseSessionAttributesArgs(c.words);
    ASSERT_FALSE(got) << ::testing::PrintToString(c.words);
    EXPECT_EQ(got.error().message(), c.err) << ::testing::PrintToString(c.words);
    EXPECT_EQ(IsUsageError(got.error()), c.usage) << ::testing::PrintToString(c.words);
  }
}

TEST(SessionReports, ThePileIsGroupedInSourceOrder) {
  // The sources arrive out of order on purpose: model first, and the two project attributes apart
  // from each other.
  const Json live{{"session_id", 4},
                  {"turn_no", 0},
                  {"recorded", false},
                  {"live", true},
                  {"attributes", Json::array({Json{{"name", "model:echo"}, {"source", "model"}},
                                              Json{{"name", "custom:x"}, {"source", "plugin"}},
                                              Json{{"name", "project:app"}, {"source", "project"}},
                                              Json{{"name", "purpose:code"}, {"source", "purpose"}},
                                              Json{{"name", "lang:go"}, {"source", "project"}}})}};
  // Groups come out as project, purpose, model, plugin, whatever the order of arrival, while
  // inside a group the arrival order stays: project:app before lang:go. The closing caller/host
  // line belongs to the live form; the recorded form below ends without it.
  EXPECT_EQ(formatPile(live), "session 4 (live):\n"
                              "  project:\n    project:app\n    lang:go\n"
                              "  purpose:\n    purpose:code\n"
                              "  model:\n    model:echo\n"
                              "  plugin:\n    custom:x\n"
                              "  caller/host: turn:driven not evaluated — no turn in flight (client:attached and "
                              "host:up reflect the current state)\n");
  // A recorded pile names its turn in the heading, and null attributes give an explicit "(no
  // attributes)" line.
  const Json recorded{{"session_id", 4}, {"turn_no", 2}, {"recorded", true}, {"live", false}, {"attributes", nullptr}};
  EXPECT_EQ(formatPile(recorded), "session 4, turn 2 (recorded):\n  (no attributes)\n");
}

TEST(SessionReports, ToolSetRowsAndRequests) {
  Recorder c;
  // One present tool, one absent with a padded reason, and one absent with a reason of blanks
  // only.
  c.answers["tool.list"] = Json{{"session_id", 4},
                                {"turn_no", 0},
                                {"live", true},
                                {"tools", Json::array({Json{{"name", "shell"}, {"present", true}},
                                                       Json{{"name", "forge"}, {"present", false}, {"reason", " no forge configured \n"}},
                                                       Json{{"name", "job"}, {"present", false}, {"reason", "  "}}})}};
  auto out = ToolListArgs(kCtx, c, {"4"});
  ASSERT_TRUE(out) << out.error().message();
  // Reasons are trimmed before printing, and one that trims to nothing becomes "no reason
  // recorded". A present tool shows no reason.
  EXPECT_EQ(*out, "session 4 tool set (live — no turn in flight; client:attached and host:up reflect the current state):\n"
                  "  shell                    present\n"
                  "  forge                    absent  — no forge configured\n"
                  "  job                      absent  — no reason recorded\n");
  // Without --turn the turn is 0 inside the client and the key is left out of the request; only a
  // real turn, as in the next call, is sent.
  EXPECT_EQ(c.calls.back().second, (Json{{"session_id", 4}}));
  ASSERT_TRUE(ToolList(kCtx, c, 4, 2));
  EXPECT_EQ(c.calls.back().second, (Json{{"session_id", 4}, {"turn", 2}}));
  // Null tools leave the heading alone, with no line saying that the set is empty.
  EXPECT_EQ(formatToolList(Json{{"session_id", 4}, {"turn_no", 2}, {"live", false}, {"tools", nullptr}}),
            "session 4 tool set, turn 2 (recorded):\n");

  // With the answer gone and `missing` empty, the recorder fails as for an unknown method, and
  // that text must come through unaltered.
  c.answers.erase("tool.list");
  EXPECT_EQ(refusal(ToolList(kCtx, c, 4, 0)).first, "rpc -32601: method not found: tool.list");
}

TEST(SessionReports, RawLogEntries) {
  Recorder c;
  c.answers["api.log"] = Json{{"entries", nullptr}};
  // A null list gives a sentence, and words after the id are ignored.
  EXPECT_EQ(RawLogArgs(kCtx, c, {"9", "ignored"}).value_or(""), "session 9: no raw API log entries");
  EXPECT_EQ(c.calls.back().second, (Json{{"session_id", 9}}));
  // Both are misuse but read differently: no id gives the usage line, a bad one is quoted back.
  EXPECT_EQ(refusal(RawLogArgs(kCtx, c, {})), std::make_pair(std::string("usage: raw-log <session_id>"), true));
  EXPECT_EQ(refusal(RawLogArgs(kCtx, c, {"nine"})), std::make_pair(std::string("invalid session id: nine"), true));

  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Times are milliseconds since the epoch, and the fraction is dropped, not rounded:
  // 1773480413999 prints as second 53, not 54. UTC is set just above so that the expected stamps
  // don't depend on the machine's zone. Sizes count payload bytes, so "é" is 2, and an entry
  // without a pinned key gets no mark.
  c.answers["api.log"] = Json{{"entries", Json::array({Json{{"direction", "request"}, {"payload", "{\"a\":1}"}, {"created_at", 0}},
                                                       Json{{"direction", "response"}, {"payload", "é"}, {"pinned", true},
                                                            {"created_at", 1773480413999}}})}};
  EXPECT_EQ(RawLog(kCtx, c, 9).value_or(""), "=== 1970-01-01T00:00:00Z request (7 bytes) ===\n{\"a\":1}\n"
                                             "=== 2026-03-14T09:26:53Z response (2 bytes) [pinned] ===\né");
}

}  // namespace
}  // namespace kiv::verbs
