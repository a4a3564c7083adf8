/*
 * Checks, without opening a socket, how JSON-RPC frames are read and written, how a method name
 * finds its handler, and which connection speaks for a session. Decoding runs in two steps:
 * DecodeHead classifies a frame, then DecodeRequest or DecodeResponse takes that head and builds
 * the envelope, so a frame can pass the first step and fail the second. Encoders are compared as
 * exact strings, which pins member order and escaping as well as content. The router and the
 * attach registry are driven directly, with an empty connection or bare ServerConn objects.
 */
#include <gtest/gtest.h>

#include "rpc/transport/dispatch.h"
#include "rpc/transport/protocol.h"
#include "rpc/turns/attach.h"

namespace kiv::rpc {
namespace {

TEST(ProtocolTest, HeadClassification) {
  struct Case {
    const char* frame;
    bool ok;
    bool has_id;
    bool has_method;
  };
  // Presence is judged differently for the two members: an id counts even when it is null, while
  // an empty method counts as none. A method that is not text fails the whole head, as does a
  // batch array, even one holding a valid request.
  const std::vector<Case> cases = {
      {"[]", false, false, false},
      {"[{\"id\":1,\"method\":\"a\"}]", false, false, false},
      {"not json", false, false, false},
      {"{\"method\":7}", false, false, false},
      {"{}", true, false, false},
      {"{\"id\":null,\"method\":\"m\"}", true, true, true},
      {"{\"id\":3}", true, true, false},
      {"{\"method\":\"n\"}", true, false, true},
      {"{\"id\":1,\"method\":\"\"}", true, true, false},
  };
  for (const auto& c : cases) {
    auto h = DecodeHead(c.frame);
    ASSERT_EQ(h.has_value(), c.ok) << c.frame;
    // A refused frame leaves h empty, so its two flags must not be read.
    if (!h) continue;
    EXPECT_EQ(h->has_id, c.has_id) << c.frame;
    EXPECT_EQ(h->has_method, c.has_method) << c.frame;
  }
}

TEST(ProtocolTest, EnvelopesDecodeStrictly) {
  // The head still decodes here; the numeric jsonrpc is refused only by the second step.
  auto h = DecodeHead(R"({"jsonrpc":2,"id":1,"method":"m"})");
  ASSERT_TRUE(h);
  EXPECT_FALSE(DecodeRequest(*h));  // a jsonrpc member that is not text

  auto r = DecodeHead(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"x","persisted":true}})");
  ASSERT_TRUE(r);
  auto resp = DecodeResponse(*r);
  ASSERT_TRUE(resp);
  ASSERT_TRUE(resp->error);
  EXPECT_EQ(resp->error->code, -32000);
  EXPECT_TRUE(resp->error->persisted);
  // The code goes into the message text, and the typed RPCError stays reachable through As, so a
  // caller can still read persisted after the conversion.
  Error e = RPCErrorAsError(*resp->error);
  EXPECT_EQ(e.message(), "rpc -32000: x");
  ASSERT_NE(As<RPCError>(e), nullptr);
  EXPECT_TRUE(As<RPCError>(e)->persisted);

  EXPECT_FALSE(IDAsInt(json::Value("7")));
  EXPECT_FALSE(IDAsInt(json::Value(1.5)));
  EXPECT_EQ(*IDAsInt(json::Value(-3)), -3);
}

TEST(ProtocolTest, FramesAreCanonical) {
  EXPECT_EQ(EncodeResponse(ErrorResponse(nullptr, -32700, "parse error")),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
  // A null result is left out of the frame altogether, whereas the null id above is written as
  // null.
  EXPECT_EQ(EncodeResponse(ResultResponse(json::Value("a"), nullptr)), R"({"jsonrpc":"2.0","id":"a"})");
  EXPECT_EQ(EncodeRequest(Request{json::Value(-1), "drain", std::nullopt}),
            R"({"jsonrpc":"2.0","id":-1,"method":"drain"})");
  json::Value p = json::Value::object();
  p["text"] = "<a&b>";
  EXPECT_EQ(EncodeNotification(Notification{"n", p}),
            R"({"jsonrpc":"2.0","method":"n","params":{"text":"\u003ca\u0026b\u003e"}})");
}

TEST(RouterTest, ExactNamesAndFamilies) {
  // A family needs a known full name: the bare prefix "model" and a capital M both find nothing.
  EXPECT_EQ(Router::Lookup("model.cost.list"), Family::kModel);
  EXPECT_EQ(Router::Lookup("config.sync.status"), Family::kConfig);
  EXPECT_EQ(Router::Lookup("chat.send"), std::nullopt);
  EXPECT_EQ(Router::Lookup("chat.token"), std::nullopt);
  EXPECT_EQ(Router::Lookup("Model.list"), std::nullopt);
  EXPECT_EQ(Router::Lookup("model"), std::nullopt);

  auto sink = std::make_shared<MemorySink>();
  auto logger = std::make_shared<Logger>(sink, Logger::Format::kStructured);
  Router router(logger);
  std::vector<std::string> seen;
  router.Install(Family::kModel, [&](const Call& c) -> std::optional<Response> {
    seen.push_back(c.req.method);
    EXPECT_EQ(c.conn, nullptr);  // the model family does not get the connection
    if (c.req.method == "model.rm") return c.answer.error(Error("no model 9"));
    return c.answer.result(json::Value(c.req.method));
  });
  auto ctx = Context::Background();
  ConnPtr none;
  auto r1 = router.Dispatch(ctx, none, ctx, Request{json::Value("id-1"), "model.cost.list", std::nullopt});
  ASSERT_TRUE(r1 && r1->result);
  EXPECT_EQ(*r1->result, json::Value("model.cost.list"));
  EXPECT_EQ(r1->id, json::Value("id-1"));

  auto r2 = router.Dispatch(ctx, none, ctx, Request{json::Value(2), "model.rm", std::nullopt});
  ASSERT_TRUE(r2 && r2->error);
  EXPECT_EQ(r2->error->code, -32000);
  EXPECT_EQ(r2->error->message, "no model 9");
  EXPECT_NE(sink->Text().find("msg=\"method failed\" method=model.rm err=\"no model 9\""), std::string::npos)
      << sink->Text();

  // Families not yet built, and unknown names, answer -32601 without logging.
  auto r3 = router.Dispatch(ctx, none, ctx, Request{json::Value(3), "session.list", std::nullopt});
  ASSERT_TRUE(r3 && r3->error);
  EXPECT_EQ(r3->error->code, -32601);
  EXPECT_EQ(r3->error->message, "method not found: session.list");
  auto r4 = router.Dispatch(ctx, none, ctx, Request{json::Value(4), "chat.token", std::nullopt});
  EXPECT_EQ(r4->error->message, "method not found: chat.token");
  // The handler saw just the two model calls; the refused names were answered by the router
  // itself.
  EXPECT_EQ(seen, (std::vector<std::string>{"model.cost.list", "model.rm"}));
  // The single line is model.rm's failure, so a successful call logs nothing either.
  EXPECT_EQ(sink->Lines().size(), 1u);
}

TEST(AttachTest, NewestAttachedAnswers) {
  AttachRegistry reg;
  auto a = std::make_shared<ServerConn>(1, nullptr, nullptr);
  auto b = std::make_shared<ServerConn>(2, nullptr, nullptr);
  reg.Attach(a, 10);
  reg.Attach(b, 10);
  EXPECT_EQ(reg.LastAttachedClient(10)->get(), b.get());
  // A connection is attached to one session at a time: b leaves 10 for 11, and a, attached
  // earlier, answers for 10 again.
  reg.Attach(b, 11);  // moves
  EXPECT_EQ(reg.LastAttachedClient(10)->get(), a.get());
  EXPECT_FALSE(reg.IsAttached(10, b.get()));
  // Detaching a empties session 10 but leaves b on 11.
  reg.Detach(a.get());
  EXPECT_FALSE(reg.HasAttachedClient(10));
  EXPECT_TRUE(reg.HasAttachedClient(11));
}

}  // namespace
}  // namespace kiv::rpc
