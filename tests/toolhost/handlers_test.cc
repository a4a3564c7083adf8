// The host-side requests as the server sends them: a real TLS server on 127.0.0.1 and a client
// that pinned its certificate, with the handlers registered right after the dial.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "netcfg/cert.h"
#include "rpc/transport/client.h"
#include "rpc/server.h"
#include "toolhost/workspace/clientprotocol.h"
#include "toolhost/git_fixture.h"
#include "toolhost/core/internal.h"
#include "toolhost/workspace/workspace.h"

namespace kiv::toolhost {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Server and client are given the same token; the dial in SetUp depends on the two matching.
const std::string kToken(64, 'h');

// Requests run from server to client here: the client holds the workspace handlers, and tests send
// through the server's side of the connection. The git fixture supplies the repositories and the
// temporary directory the handlers work on.
class HandlersTest : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    auto cert = netcfg::GenerateCert("127.0.0.1");
    ASSERT_TRUE(cert) << cert.error().message();
    // The client gets only this fingerprint, not the certificate, so it must be taken from the
    // same certificate the server is started with.
    auto fp = netcfg::Fingerprint(cert->CertPEM);
    ASSERT_TRUE(fp);
    server_ = std::make_unique<rpc::Server>(
        nullptr, nullptr, kToken,
        std::make_shared<Logger>(std::make_shared<MemorySink>(), Logger::Format::kStructured));
    // The limits are set before Serve, so they are in place when the client connects.
    server_->conns().WriteTimeout = 2s;
    server_->conns().PingInterval = 10s;
    server_->conns().DrainTimeout = 5s;
    // Port 0 lets the system pick a free port, so parallel test runs do not collide; the returned
    // number goes into the dial address.
    auto port = server_->Serve("127.0.0.1", 0, cert->CertPEM, cert->KeyPEM);
    ASSERT_TRUE(port) << port.error().message();
    auto [dctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    auto c = rpc::Client::Dial(dctx, fmt::format("wss://127.0.0.1:{}/rpc", *port), kToken, *fp);
    // The context is needed only for the dial, so it is cancelled before the assertion, which
    // could otherwise leave SetUp without cancelling.
    cancel();
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c);
    ASSERT_TRUE(client_->Pinned());
    RegisterWorkspaceHandlers(*client_);
    // The dial can return before the server lists the connection, so this polls for up to 500
    // times 10 ms, about five seconds. The size check below then reports a timeout as a failure,
    // and indexing the list stays valid.
    for (int i = 0; i < 500 && server_->conns().Connections().empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(server_->conns().Connections().size(), 1u);
    conn_ = server_->conns().Connections()[0];
  }
  // The connection handle and the client go before the server shuts down, and the fixture's
  // directories go last. googletest runs TearDown even after a fatal failure in SetUp, so server_
  // may still be null here.
  void TearDown() override {
    conn_.reset();
    client_.reset();
    if (server_) server_->Shutdown();
    GitFixture::TearDown();
  }

  // The answer to one request: the result, or the error's code and message.
  struct Answer {
    json::Value result;
    // Zero means no error was reported. It is also what remains when the call itself failed, but
    // Call records a test failure in that case.
    int code = 0;
    std::string message;
  };
  Answer Call(const std::string& method, const std::string& params) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
    auto p = json::Parse(params);
    // EXPECT is used because googletest's fatal assertions need a function returning void. Text
    // that does not parse is recorded as a failure and the request goes out without parameters.
    EXPECT_TRUE(p) << params;
    auto r = server_->conns().CallPeer(ctx, conn_, method, p ? std::optional<json::Value>(*p) : std::nullopt);
    cancel();
    Answer a;
    // A failed r means no answer arrived at all; an error the handler reported arrives inside a
    // successful r and is unpacked below.
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().message());
    if (!r) return a;
    if (r->error) {
      a.code = r->error->code;
      a.message = r->error->message;
    } else if (r->result) {
      a.result = *r->result;
    }
    return a;
  }
  std::string Enc(const json::Value& v) { return json::Encode(v); }

  std::unique_ptr<rpc::Server> server_;
  std::unique_ptr<rpc::Client> client_;
  rpc::ConnPtr conn_;
};

TEST_F(HandlersTest, WorktreeLifecycleOverTheWire) {
  MakeOriginAndBase();
  const std::string path = base_ + "/.kiv/wt/s31";
  json::Value p = json::Value::object();
  p["strategy"] = "worktree";
  p["base"] = base_;
  p["path"] = path;
  // The dollar sign is left for the shell that runs the setup command. The file therefore holds
  // "bar" only if project_env reached that command's environment and it ran inside the new tree.
  p["setup_command"] = "echo \"$FOO\" > from-setup";
  p["project_env"] = json::Value::array({"FOO=bar"});
  auto a = Call("workspace.create", Enc(p));
  EXPECT_EQ(a.code, 0) << a.message;
  EXPECT_EQ(Enc(a.result), Enc(json::Value::object({{"path", path}})));
  EXPECT_EQ(Read(path + "/from-setup"), "bar\n");

  a = Call("workspace.status",
           R"({"strategy":"worktree","base":")" + base_ + R"(","path":")" + path + R"(","ref":"HEAD"})");
  ASSERT_EQ(a.code, 0) << a.message;
  const std::string head = Trim(Sh(path, "git rev-parse HEAD"));
  EXPECT_EQ(Enc(a.result), R"({"exists":true,"dirty":["?? from-setup"],"branch":"kiv/s31",)"
                           R"("pushed":"matching","default_branch":"main","baseline":")" +
                               head + R"("})");

  // Removing the untracked file and committing x leaves a clean tree with exactly one commit
  // beyond the recorded head.
  Sh(path, "rm from-setup && echo x > x && git add x && git commit -qm x");
  // With the baseline sent along, the answer lists the commits made since then. The unknown key
  // must be ignored rather than rejected.
  a = Call("workspace.status", R"({"strategy":"worktree","path":")" + path +
                                   R"(","ref":"HEAD","baseline":")" + head + R"(","unknown":1})");
  ASSERT_EQ(a.code, 0) << a.message;
  EXPECT_EQ(Enc(a.result["local_commits"]), "[\"" + Trim(Sh(path, "git rev-parse HEAD")) + "\"]");
  // A clean tree leaves the key out instead of sending an empty list.
  EXPECT_FALSE(a.result.contains("dirty"));

  // Changing the committed file gives " M x", where the leading space means the change is not
  // staged. A destroy without force then answers without error, removes nothing and names what
  // stands in the way.
  Sh(path, "echo y > x");
  a = Call("workspace.destroy",
           R"({"strategy":"worktree","base":")" + base_ + R"(","path":")" + path + R"("})");
  ASSERT_EQ(a.code, 0) << a.message;
  EXPECT_EQ(Enc(a.result), R"({"removed":false,"dirty":[" M x"]})");

  // Force discards the uncommitted change and also succeeds despite the local commit on the
  // branch, which makes an unforced destroy report an error in the next test.
  a = Call("workspace.destroy", R"({"strategy":"worktree","base":")" + base_ + R"(","path":")" +
                                    path + R"(","force":true})");
  ASSERT_EQ(a.code, 0) << a.message;
  EXPECT_EQ(Enc(a.result), R"({"removed":true})");
  EXPECT_FALSE(Exists(path));

  // Asking about a missing tree is a normal question, answered by exists alone.
  a = Call("workspace.status", R"({"strategy":"worktree","path":")" + path + R"("})");
  EXPECT_EQ(Enc(a.result), R"({"exists":false})");
}

TEST_F(HandlersTest, FailuresComeBackAsTheRequestsError) {
  MakeOriginAndBase();
  // A destroy that removed the tree and then failed a clean-up reports the error alone.
  const std::string path = base_ + "/.kiv/wt/s32";
  // The tree is created by a direct call, since only the destroy needs to travel over the
  // connection.
  ASSERT_TRUE(CreateWorkspace(Context::Background(), "worktree", base_, path, "", "", {}));
  // Committing keeps the tree clean, so the destroy gets past the dirty check and removes the
  // tree; the new commit is what then makes the branch clean-up fail.
  Sh(path, "echo x > x && git add x && git commit -qm x");
  auto a = Call("workspace.destroy",
                R"({"strategy":"worktree","base":")" + base_ + R"(","path":")" + path + R"("})");
  EXPECT_EQ(a.code, -32000);
  EXPECT_THAT(a.message, StartsWith("workspace.destroy worktree: worktree removed, but branch"));
  EXPECT_TRUE(a.result.is_null());

  // The strategy is checked by the handler, so an unknown name comes back as an ordinary request
  // error with the same code.
  a = Call("workspace.create", R"({"strategy":"attach","base":"/","path":"/x"})");
  EXPECT_EQ(a.code, -32000);
  EXPECT_EQ(a.message, "workspace.create: unknown workspace strategy \"attach\"");
}

TEST_F(HandlersTest, SharedDestroyRemovesTheSessionsScratchDirectory) {
  // The directory must exist beforehand, or its absence at the end would prove nothing.
  ASSERT_TRUE(ensureSessionScratch(7));
  auto a = Call("workspace.destroy",
                R"({"strategy":"shared","base":"/x","path":"/x","session_id":7})");
  ASSERT_EQ(a.code, 0) << a.message;
  // A shared workspace has no tree of its own to remove, so removed is false although the scratch
  // directory of session 7 is gone.
  EXPECT_EQ(Enc(a.result), R"({"removed":false})");
  EXPECT_FALSE(Exists(scratchDirForSession(7)));
}

TEST_F(HandlersTest, ContextFilesOverTheWire) {
  MakeOriginAndBase();
  Sh(base_, "echo local > local.md");
  // Reading uses the files on disk, so the uncommitted local.md is found. The missing file and the
  // empty name are skipped without an error, and the others keep their order.
  auto a = Call("project.context.read", R"({"dir":")" + base_ +
                                            R"(","files":["notes.md","gone.md","","local.md"]})");
  ASSERT_EQ(a.code, 0) << a.message;
  EXPECT_EQ(Enc(a.result), R"({"files":[{"file":"notes.md","content":"notes\n"},)"
                           R"({"file":"local.md","content":"local\n"}]})");
  // When no file is found the list is null, not an empty array.
  a = Call("project.context.read", R"({"dir":")" + base_ + R"(","files":["gone.md"]})");
  EXPECT_EQ(Enc(a.result), R"({"files":null})");
  a = Call("project.context.read", R"({"files":["a"]})");
  EXPECT_EQ(a.message, "project.context.read: no directory to read from");

  // Fetching answers from the origin instead: the revision and the blob id must equal the ones git
  // reports there. No branch was given, so the answer names the one used, main.
  a = Call("project.context.fetch", R"({"dir":")" + base_ + R"(","files":["notes.md","gone"]})");
  ASSERT_EQ(a.code, 0) << a.message;
  EXPECT_EQ(Enc(a.result),
            R"({"rev":")" + Trim(Sh(origin_, "git rev-parse main")) +
                R"(","branch":"main","files":[{"file":"notes.md","content":"notes\n","blob":")" +
                Trim(Sh(origin_, "git rev-parse main:notes.md")) + R"("}]})");
  a = Call("project.context.fetch", R"({"dir":")" + base_ + R"(","files":["gone"]})");
  // Together these two checks require the key to be present with the value null.
  EXPECT_FALSE(a.result.contains("files") && !a.result["files"].is_null());
  EXPECT_TRUE(a.result.contains("files"));
}

TEST_F(HandlersTest, FileReadAnswersTheBytesInBase64) {
  // The length is passed because the data begins with a zero byte, at which a plain C string would
  // end.
  std::string bytes("\x00\x01\xff\xfe binary\n", 12);
  Write(tmp_.Join("blob.bin"), bytes);
  auto a = Call("file.read", R"({"session_id":3,"cwd":")" + tmp_.path() +
                                 R"(","path":"blob.bin","max_bytes":100})");
  ASSERT_EQ(a.code, 0) << a.message;
  EXPECT_EQ(Enc(a.result), R"({"data":"AAH//iBiaW5hcnkK"})");
  // The file has 12 bytes, so a limit of 4 is exceeded; the request fails and no shortened content
  // is sent. It also works without a session id.
  a = Call("file.read", R"({"cwd":")" + tmp_.path() + R"(","path":"blob.bin","max_bytes":4})");
  EXPECT_EQ(a.code, -32000);
  EXPECT_THAT(a.message, HasSubstr("over the 4 byte limit"));
}

TEST_F(HandlersTest, SkillsScanAnswersThroughTheHandler) {
  // The double dash stops printf from taking the leading --- as an option, and each doubled
  // backslash reaches printf as one, which it turns into a line break.
  Sh(tmp_.path(), "mkdir -p co/skills/tidy && printf -- '---\\nname: tidy\\ndescription: Tidies "
                  "up.\\n---\\nbody\\n' > co/skills/tidy/SKILL.md");
  // HOME points into the temporary directory, so the result does not depend on the home directory
  // of whoever runs the test.
  env_.Set("HOME", tmp_.Join("home"));
  auto a = Call("skills.scan", R"({"cwd":")" + tmp_.Join("co") + R"(","skills_dir":"skills"})");
  ASSERT_EQ(a.code, 0) << a.message;
  ASSERT_TRUE(a.result.contains("skills")) << Enc(a.result);
  EXPECT_EQ(a.result["skills"][0]["name"], "tidy");
  EXPECT_EQ(a.result["skills"][0]["source"], "repo");
}

TEST_F(HandlersTest, ParametersThatAreNoObjectFailEveryHandler) {
  for (const auto& [method, handler] : WorkspaceHandlers()) {
    SCOPED_TRACE(method);
    auto a = Call(method, R"("just a string")");
    EXPECT_EQ(a.code, -32000);
    EXPECT_FALSE(a.message.empty());
    // Calling the same handler directly gives the reference text: its message must cross the
    // connection unchanged.
    auto direct = handler(Context::Background(), json::Value("just a string"));
    ASSERT_FALSE(direct);
    EXPECT_EQ(a.message, direct.error().message());
  }
  // The list of handlers is pinned by name and order, so adding, renaming or moving one means
  // updating this expectation.
  std::vector<std::string> order;
  for (const auto& [method, handler] : WorkspaceHandlers()) order.push_back(method);
  EXPECT_EQ(order, (std::vector<std::string>{"workspace.create", "workspace.destroy",
                                             "workspace.status", "skills.scan",
                                             "project.context.read", "project.context.fetch",
                                             "file.read"}));
}


// Each record encodes as the other end expects and reads back the same.
template <class T>
std::string RoundTrip(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  auto r = T::FromJSON(*v);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
  // A failed read gives an empty string, which matches no expected text, so the comparison in the
  // table fails as well.
  return r ? json::Encode(r->ToJSON()) : "";
}

TEST(RecordsTest, WireShapes) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> trip;
    std::string in, out;  // out empty: same as in
  };
  const std::vector<Case> cases = {
      {"create, empty optionals", RoundTrip<WorkspaceCreateParams>,
       R"({"strategy":"worktree","base":"/b","path":"/b/.kiv/wt/s1","ref":"","setup_command":"","project_env":[]})",
       R"({"strategy":"worktree","base":"/b","path":"/b/.kiv/wt/s1"})"},
      {"create, all", RoundTrip<WorkspaceCreateParams>,
       R"({"strategy":"clone","base":"/b","path":"/p","ref":"main","setup_command":"make","project_env":["A=1"]})",
       ""},
      {"create, unknown and absent keys", RoundTrip<WorkspaceCreateParams>,
       R"({"extra":{"deep":[1]},"path":"/p"})", R"({"strategy":"","base":"","path":"/p"})"},
      {"create result", RoundTrip<WorkspaceCreateResult>, R"({"path":"/p"})", ""},
      {"destroy", RoundTrip<WorkspaceDestroyParams>,
       R"({"strategy":"shared","base":"/b","path":"/b","session_id":0,"force":false})",
       R"({"strategy":"shared","base":"/b","path":"/b"})"},
      {"destroy, forced", RoundTrip<WorkspaceDestroyParams>,
       R"({"strategy":"clone","base":"/b","path":"/p","session_id":9,"force":true})", ""},
      {"destroy result", RoundTrip<WorkspaceDestroyResult>, R"({"removed":false,"dirty":[" M a"]})",
       ""},
      {"destroy result, removed", RoundTrip<WorkspaceDestroyResult>, R"({"removed":true,"dirty":null})",
       R"({"removed":true})"},
      {"status", RoundTrip<WorkspaceStatusParams>,
       R"({"strategy":"worktree","base":"","path":"/p","ref":"HEAD","baseline":"abc","default_branch":"main"})",
       ""},
      {"status result",
       [](const std::string& t) {
         // This record is converted by free functions instead of members, so the template above
         // cannot serve it.
         auto r = WorkspaceStatusResultFromJSON(*json::Parse(t));
         EXPECT_TRUE(r);
         return json::Encode(WorkspaceStatusResultToJSON(*r));
       },
       R"({"exists":true,"dirty":["?? x"],"branch":"kiv/s1","pushed":"ahead","default_branch":"main","baseline":"b","local_commits":["c"]})",
       ""},
      {"context read", RoundTrip<ProjectContextReadParams>, R"({"dir":"/d","files":[]})",
       R"({"dir":"/d","files":null})"},
      {"context read result", RoundTrip<ProjectContextReadResult>,
       R"({"files":[{"file":"a","content":"x","blob":""}]})",
       R"({"files":[{"file":"a","content":"x"}]})"},
      {"context read result, none", RoundTrip<ProjectContextReadResult>, R"({})",
       R"({"files":null})"},
      {"context fetch", RoundTrip<ProjectContextFetchParams>,
       R"({"dir":"/d","files":["a"],"branch":"dev"})", ""},
      {"context fetch result", RoundTrip<ProjectContextFetchResult>,
       R"({"rev":"","branch":"main","files":[{"file":"a","content":"<&>","blob":"0a"}]})",
       R"({"branch":"main","files":[{"file":"a","content":"\u003c\u0026\u003e","blob":"0a"}]})"},
      {"file read", RoundTrip<FileReadParams>,
       R"({"session_id":0,"cwd":"/c","path":"p","max_bytes":5,"dead_trees":[]})",
       R"({"session_id":0,"cwd":"/c","path":"p","max_bytes":5})"},
      {"file read result", RoundTrip<FileReadResult>, R"({"data":"AA=="})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.trip(c.in), c.out.empty() ? c.in : c.out);
  }
  // Wrong kinds fail with the place named.
  auto bad = ProjectContextFetchResult::FromJSON(*json::Parse(R"({"files":[{"file":3}]})"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("file"));
  // Kinds are not converted: the string "yes" is no boolean, and an array is no parameter object.
  EXPECT_FALSE(WorkspaceDestroyParams::FromJSON(*json::Parse(R"({"force":"yes"})")));
  EXPECT_FALSE(FileReadParams::FromJSON(*json::Parse(R"([])")));
}

TEST(Base64Test, RoundTripsAndRefusesWhatIsNotStandard) {
  // Lengths 0 to 3 cover each amount of padding. The row with a zero byte passes its length, 11,
  // so the data is not cut off there.
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\x00\xff\x10 binary\n", 11), std::string(1000, '\xfe')}) {
    auto back = Base64Decode(Base64Encode(bytes));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, bytes);
  }
  // Four bytes fill one group of three and leave one over, which gives "Zm9v" and then "Yg" with
  // two padding signs.
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  // In order: missing padding, a line break, padding inside a group, the URL alphabet's - and _,
  // too much padding, and padding at the start.
  for (std::string bad : {"Zm9", "Zm9v\n", "Zm=v", "Zm9v-_==", "Z===", "=Zm9"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace kiv::toolhost
