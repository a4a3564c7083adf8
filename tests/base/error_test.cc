/*
 * Checks errors that carry a message, an identity kind and a typed payload and that can wrap one
 * or two causes. Wrapping puts text in front of the message and keeps the causes reachable, so Is
 * and As can still find a kind or a payload several layers down. The tests build such chains by
 * hand and query them from the top.
 */
#include "base/error.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kiv {
namespace {

const ErrorKind ErrNotFound{"not found"};
const ErrorKind ErrOther{"not found"};  // same text, different identity
const ErrorKind ErrBusy{"busy"};

struct HttpStatus {
  int code;
};

TEST(ErrorTest, WrapReadsOpColonCause) {
  Error cause("connection refused");
  // The inner Wrap runs first, so the message reads from the outermost operation down to the root
  // cause.
  Error e = Wrap("dial provider", Wrap("open stream", cause));
  EXPECT_EQ(e.message(), "dial provider: open stream: connection refused");
  EXPECT_EQ(fmt::format("{}", e), e.message());
  EXPECT_EQ(Error(ErrNotFound).message(), "not found");
  EXPECT_EQ(Wrap("get project", Error(ErrNotFound)).message(), "get project: not found");
  EXPECT_EQ(Errorf("bad id {}: {}", 7, "x").message(), "bad id 7: x");
}

TEST(ErrorTest, PrefixOnceNamesTheOperationOnce) {
  struct Case {
    std::string_view op, text, want;
  };
  // A text that already starts with the operation followed by a blank or a colon comes back
  // unchanged. The operation standing alone does not count as prefixed, so "forge" becomes "forge:
  // forge".
  const Case cases[] = {
      {"workspace.create", "workspace.create worktree: git worktree add: fatal", "workspace.create worktree: git worktree add: fatal"},
      {"project.context.fetch", "project.context.fetch: fetch origin: no remote", "project.context.fetch: fetch origin: no remote"},
      {"forge", "forge: unknown verb \"x\"", "forge: unknown verb \"x\""},
      {"job.stop", "job 4 is not on this host", "job.stop: job 4 is not on this host"},
      // A longer word that merely begins with the operation is no prefix.
      {"forge", "forgery detected", "forge: forgery detected"},
      {"forge", "forge", "forge: forge"},
      {"forge", "", "forge: "},
  };
  for (const auto& c : cases) EXPECT_EQ(PrefixOnce(c.op, c.text), c.want) << c.text;
}

TEST(ErrorTest, IsFindsKindsThroughTheChain) {
  Error nf(ErrNotFound);
  Error busy = Error("store locked").WithKind(ErrBusy);
  EXPECT_EQ(busy.message(), "store locked");
  // Two causes turn the chain into a tree, with ErrNotFound under the first branch and ErrBusy
  // under the second. A search that followed one branch would miss one of them.
  Error two = WrapText2("rollback after failure", Wrap("insert", nf), Wrap("rollback", busy));
  Error top = Wrap("save turn", two);

  EXPECT_TRUE(Is(top, ErrNotFound));
  EXPECT_TRUE(Is(top, ErrBusy));  // the second cause counts too
  EXPECT_FALSE(Is(top, ErrOther));  // kinds are identities, not texts
  // The text matches but no kind was attached, so nothing is found.
  EXPECT_FALSE(Is(Error("not found"), ErrNotFound));
  EXPECT_TRUE(Is(WrapText("a: not found", nf), ErrNotFound));

  Result<int> r = Fail(Wrap("lookup", nf));
  EXPECT_TRUE(Is(r, ErrNotFound));
  Result<int> ok = 3;
  EXPECT_FALSE(Is(ok, ErrNotFound));
  Status st = Fail(ErrBusy);
  EXPECT_TRUE(Is(st.error(), ErrBusy));
  EXPECT_TRUE(Ok().has_value());
}

TEST(ErrorTest, AsFindsPayloadsThroughTheChain) {
  Error provider = Error("rate limited").WithPayload(HttpStatus{429});
  Error e = Wrap("call model", WrapText2("retry failed", Error("first"), Wrap("second", provider)));
  // The payload sits below the second cause, two wraps and a two-cause error down from e.
  const HttpStatus* s = As<HttpStatus>(e);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 429);
  EXPECT_EQ(As<int>(e), nullptr);
  EXPECT_EQ(As<HttpStatus>(Error("plain")), nullptr);

  // The outermost payload of a type wins (depth first from the top).
  Error outer = Wrap("outer", provider).WithPayload(HttpStatus{503});
  ASSERT_NE(As<HttpStatus>(outer), nullptr);
  EXPECT_EQ(As<HttpStatus>(outer)->code, 503);

  // Kind and payload survive each other's With* copies.
  Error both = Error("x").WithKind(ErrBusy).WithPayload(HttpStatus{1});
  EXPECT_TRUE(Is(both, ErrBusy));
  ASSERT_NE(As<HttpStatus>(both), nullptr);
  EXPECT_EQ(both.message(), "x");
}

TEST(ErrorDeathTest, PanicAbortsWithTheMessage) {
  // The statement runs in a child process, so the abort does not end the test program. The second
  // argument is a regular expression searched for in what the child writes to stderr.
  EXPECT_DEATH(Panic("broken invariant: template \"x\" does not parse"),
               "panic: broken invariant: template \"x\" does not parse");
}

}  // namespace
}  // namespace kiv
