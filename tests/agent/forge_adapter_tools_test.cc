// The forge-adapter tools through the service's registry over a real store: offered to a setup
// session only, and their answers and refusals.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/tools.h"
#include "agent_fixture.h"
#include "db/projects/purposes.h"
#include "db/projects/attributes.h"

namespace kiv::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::AgentTest;

class ForgeAdapterTools : public AgentTest {
 protected:
  Result<std::string> Run(const std::string& name, const std::string& args) {
    const Tool* t = svc_->tool(name);
    EXPECT_NE(t, nullptr) << name;
    if (!t || !t->Server) return Fail(std::string("no server body"));
    return t->Server(ctx_, session_, nullptr, args);
  }
  std::string Answer(const std::string& name, const std::string& args) {
    auto r = Run(name, args);
    EXPECT_TRUE(r) << name << " " << args << ": " << r.error().message();
    return r ? *r : "";
  }
  std::string Refusal(const std::string& name, const std::string& args) {
    auto r = Run(name, args);
    EXPECT_FALSE(r) << name << " " << args << " answered " << *r;
    return r ? "" : r.error().message();
  }
};

TEST_F(ForgeAdapterTools, OfferedToSetupSessionsOnly) {
  db::Purpose p;
  p.Name = "open";
  p.Write = "any";
  ASSERT_TRUE(db::AddPurpose(*db_, ctx_, p));
  auto s = db::CreateSession(*db_, ctx_, "t", project_.ID, "open");
  ASSERT_TRUE(s) << s.error().message();
  const std::vector<db::Attribute> setup = {{"purpose:setup", std::string(db::SourceCaller)},
                                            {"host:up", std::string(db::SourceCaller)}};
  const auto offered = toolsForSession(*svc_, ctx_, s->ID, setup);
  const auto plain = toolsForSession(*svc_, ctx_, s->ID, {{"host:up", std::string(db::SourceCaller)}});
  for (const char* name : {"forge-list-adapters", "forge-store-adapter", "forge-delete-adapter"}) {
    EXPECT_TRUE(offered.has(name)) << name;
    EXPECT_FALSE(plain.has(name)) << name;
    EXPECT_EQ(plain.reasons.at(name),
              "not in this session's set: selector `requires [purpose:setup]` unmet (no `purpose:setup` in the pile)");
  }
}

TEST_F(ForgeAdapterTools, StoreListReplaceDelete) {
  EXPECT_EQ(Answer("forge-list-adapters", "{}"), "no stored forge adapters");
  EXPECT_EQ(Answer("forge-store-adapter", R"({"name":" pagure ","host":"pagure.example.org","spec":"v1"})"), "stored");
  EXPECT_EQ(Answer("forge-store-adapter", R"({"name":"bitbucket","host":"bb.example","spec":"s","enabled":false})"),
            "stored");
  EXPECT_EQ(Answer("forge-list-adapters", R"({"ignored":1})"),
            "bitbucket (host bb.example, disabled)\npagure (host pagure.example.org, enabled)");

  // Same name and host: the adapter's definition and flag are replaced.
  EXPECT_EQ(Answer("forge-store-adapter", R"({"name":"bitbucket","host":"bb.example","spec":"s2","enabled":null})"),
            "stored");
  EXPECT_EQ(Answer("forge-list-adapters", "{}"),
            "bitbucket (host bb.example, enabled)\npagure (host pagure.example.org, enabled)");

  // The store's refusals reach the model as the tool's error.
  EXPECT_THAT(Refusal("forge-store-adapter", R"({"name":"pagure","host":"other.example","spec":"x"})"),
              StartsWith("forge adapter name is already taken by another host"));
  EXPECT_THAT(Refusal("forge-store-adapter", R"({"name":"second","host":"bb.example","spec":"x"})"),
              StartsWith("forge adapter host is already bound to another name"));
  EXPECT_EQ(Refusal("forge-store-adapter", R"({"name":"  ","host":"h","spec":"x"})"), "forge adapter: name is required");
  EXPECT_EQ(Refusal("forge-store-adapter", R"({"name":"n","spec":"x"})"), "forge adapter: host is required");
  EXPECT_THAT(Refusal("forge-store-adapter", R"({"name":"n","host":"h","spec":"x","enabled":"yes"})"),
              StartsWith("forge-store-adapter: argument \"enabled\" must be"));
  EXPECT_THAT(Refusal("forge-delete-adapter", R"({"name":5})"), StartsWith("forge-delete-adapter: argument \"name\""));

  EXPECT_EQ(Answer("forge-delete-adapter", R"({"name":"pagure"})"), "deleted");
  EXPECT_EQ(Answer("forge-delete-adapter", R"({"name":"nobody"})"), "deleted");
  EXPECT_EQ(Answer("forge-list-adapters", "{}"), "bitbucket (host bb.example, enabled)");
  // The freed host takes a new name.
  EXPECT_EQ(Answer("forge-store-adapter", R"({"name":"pg","host":"pagure.example.org","spec":"v2"})"), "stored");
}

}  // namespace
}  // namespace kiv::agent
