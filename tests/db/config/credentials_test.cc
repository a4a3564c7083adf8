/*
 * Stores credentials through SetCredential, then checks what the read, list and delete calls give
 * back, and what sits in the table itself. Besides those calls, tests use raw SQL to read the
 * stored text, backdate timestamps, plant rows that SetCredential would refuse, or drop the table.
 * Several tests compare whole listings, so they count on the credentials table being empty when
 * they start. A thread through the suite is that a secret value comes back only from the calls
 * meant to return it, never inside an error message.
 */
#include "db/config/credentials.h"

#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/core/db.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

using Fields = std::map<std::string, std::string>;
using Names = std::vector<std::string>;

// Later tests search error messages for the substring "very-secret", so a new value must keep that
// part. Without it those searches would pass whatever the messages said.
constexpr char kSecret[] = "sk-very-secret-value";

class CredentialsTest : public testing::StoreTest {
 protected:
  // Reads the two JSON columns as raw text, past the decoding that GetCredential does, so a test
  // can pin the exact stored form. The lookup is by name alone, so the name must be unique across
  // services in the calling test. It uses EXPECT because gtest's ASSERT macros need a function
  // returning void.
  std::pair<std::string, std::string> StoredText(const std::string& name) {
    std::string fields, pub;
    EXPECT_TRUE(db_->QueryRow(ctx_, "SELECT fields, public FROM credentials WHERE name = ?", name)
                    .Scan({&fields, &pub}));
    return {fields, pub};
  }
};

TEST_F(CredentialsTest, SetRefusals) {
  struct Case {
    std::string service, name, want;
  };
  // "Web" shows that the service match is case-sensitive. An empty service gets the same
  // unknown-service text, while an empty name has a message of its own.
  const Case cases[] = {
      {"Web", "firecrawl", R"(unknown credential service "Web" (services: web))"},
      {"mail", "x", R"(unknown credential service "mail" (services: web))"},
      {"", "x", R"(unknown credential service "" (services: web))"},
      {"web", "", "credential name must not be empty"},
  };
  for (const auto& c : cases) {
    auto r = SetCredential(*db_, ctx_, c.service, c.name, {{"api_key", kSecret}}, {});
    ASSERT_FALSE(r) << c.service << "/" << c.name;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A refusal must come without a write, so after four refused calls the listing is still empty.
  auto list = ListCredentials(*db_, ctx_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(CredentialsTest, StoreReadAndStorageForm) {
  // The fields are given with api_key first. Fields is a sorted map, so they come back, and are
  // stored, with account first.
  auto c = SetCredential(*db_, ctx_, "web", "firecrawl",
                         {{"api_key", kSecret}, {"account", "me@example.com"}}, {"account"});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Service, "web");
  EXPECT_EQ(c->Name, "firecrawl");
  EXPECT_EQ(c->Fields, (Fields{{"account", "me@example.com"}, {"api_key", kSecret}}));
  EXPECT_EQ(c->Public, Names{"account"});
  EXPECT_GT(c->CreatedAt, 0);
  // A first store gives both timestamps the same value; only storing again moves them apart.
  EXPECT_EQ(c->CreatedAt, c->UpdatedAt);

  auto [fields, pub] = StoredText("firecrawl");
  // Doubled braces are fmt's escape for a literal brace, so only the inner {} is replaced by the
  // secret. The secret is stored as plain JSON text in this column.
  EXPECT_EQ(fields, fmt::format(R"({{"account":"me@example.com","api_key":"{}"}})", kSecret));
  EXPECT_EQ(pub, R"(["account"])");

  auto got = GetCredential(*db_, ctx_, "web", "firecrawl");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Fields.at("api_key"), kSecret);

  auto has = HasCredential(*db_, ctx_, "web", "firecrawl");
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
  // An absent name is a successful answer of false, not an error. That is why the result and the
  // value inside it are checked separately.
  has = HasCredential(*db_, ctx_, "web", "other");
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
}

TEST_F(CredentialsTest, JSONFormLeavesFieldsOut) {
  auto c = SetCredential(*db_, ctx_, "web", "firecrawl", {{"api_key", kSecret}}, {});
  ASSERT_TRUE(c);
  // The returned struct does hold the secret in Fields, but its JSON form has no such key. The
  // comparison covers the whole text, so adding fields to ToJSON, or changing the key order, fails
  // here.
  EXPECT_EQ(json::Encode(c->ToJSON()),
            fmt::format(R"({{"service":"web","name":"firecrawl","public":[],"created_at":{},"updated_at":{}}})",
                        c->CreatedAt, c->UpdatedAt));
}

TEST_F(CredentialsTest, StoringAgainReplacesWholeAndKeepsCreatedAt) {
  ASSERT_TRUE(SetCredential(*db_, ctx_, "web", "x", {{"api_key", "a"}, {"extra", "e"}}, {"extra"}));
  // Moving both times back to 100 lets the next store show, without waiting for the clock, that
  // created_at is kept while updated_at is set anew.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE credentials SET created_at = 100, updated_at = 100"));
  // The second store brings neither the field "extra" nor its public mark, and nothing is merged
  // from the old row. "zz" has no field behind it and is still accepted as a public name.
  auto c = SetCredential(*db_, ctx_, "web", "x", {{"api_key", "b"}}, {"api_key", "zz"});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->CreatedAt, 100);
  EXPECT_GT(c->UpdatedAt, 100);
  EXPECT_EQ(c->Fields, (Fields{{"api_key", "b"}}));  // "extra" is gone
  EXPECT_EQ(c->Public, (Names{"api_key", "zz"}));
}

TEST_F(CredentialsTest, ListingShowsOnlyPublicValues) {
  ASSERT_TRUE(SetCredential(*db_, ctx_, "web", "firecrawl",
                            {{"api_key", kSecret}, {"account", "acct"}}, {"account", "missing"}));
  auto list = ListCredentials(*db_, ctx_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const Credential& c = (*list)[0];
  // Only fields named in the public list keep their values here: account stays, while api_key is
  // dropped along with its name.
  EXPECT_EQ(c.Fields, (Fields{{"account", "acct"}}));
  EXPECT_EQ(c.Public, (Names{"account", "missing"}));  // a public name without a field stays listed

  auto names = CredentialFieldNames(*db_, ctx_);
  ASSERT_TRUE(names) << names.error().message();
  ASSERT_EQ(names->size(), 1u);
  // This call does give the name api_key, but Fields is a list of names here, so no value travels
  // with it.
  EXPECT_EQ((*names)[0].Fields, (Names{"account", "api_key"}));
  EXPECT_EQ((*names)[0].Public, (Names{"account", "missing"}));
}

TEST_F(CredentialsTest, EmptyMapAndListAreStoredAsEmptyJSON) {
  // With nothing to store, the columns must still hold "{}" and "[]" rather than an empty text,
  // which would not parse as JSON when read.
  auto c = SetCredential(*db_, ctx_, "web", "bare", {}, {});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->Fields.empty());
  EXPECT_TRUE(c->Public.empty());
  auto [fields, pub] = StoredText("bare");
  EXPECT_EQ(fields, "{}");
  EXPECT_EQ(pub, "[]");
}

TEST_F(CredentialsTest, AbsenceIsNotFound) {
  auto got = GetCredential(*db_, ctx_, "web", "nope");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrNotFound));
  EXPECT_EQ(got.error().message(), "not found");  // bare

  // Deleting a missing credential is an error too, and its text names service and name, unlike the
  // bare one above. Both match ErrNotFound, so callers can test the kind without comparing texts.
  auto st = DeleteCredential(*db_, ctx_, "web", "nope");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNotFound));
  EXPECT_EQ(st.error().message(), "not found: credential web/nope");

  ASSERT_TRUE(SetCredential(*db_, ctx_, "web", "yes", {}, {}));
  ASSERT_TRUE(DeleteCredential(*db_, ctx_, "web", "yes"));
  EXPECT_TRUE(Is(GetCredential(*db_, ctx_, "web", "yes"), ErrNotFound));
}

TEST_F(CredentialsTest, ListingsAreOrderedByServiceThenName) {
  // The names go in unsorted. Order is by byte, so "Alpha" comes before "alpha" ('A' is 65, 'a' is
  // 97), and "alpha" before "beta".
  for (const char* n : {"zeta", "Alpha", "beta", "alpha"}) {
    ASSERT_TRUE(SetCredential(*db_, ctx_, "web", n, {}, {}));
  }
  // A row of another service, as an older or newer build may have stored.
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO credentials(service, name, created_at, updated_at) "
                              "VALUES('aaa', 'first', 1, 1)"));
  // SetCredential would refuse the service "aaa", hence the raw insert; the listings do not filter
  // by known services. The insert also leaves out fields and public, so both readers must cope
  // with what the columns hold by default.
  auto list = ListCredentials(*db_, ctx_);
  ASSERT_TRUE(list);
  std::vector<std::string> got;
  for (const auto& c : *list) got.push_back(c.Service + "/" + c.Name);
  const std::vector<std::string> want = {"aaa/first", "web/Alpha", "web/alpha", "web/beta",
                                         "web/zeta"};
  EXPECT_EQ(got, want);
  auto names = CredentialFieldNames(*db_, ctx_);
  ASSERT_TRUE(names);
  got.clear();
  for (const auto& c : *names) got.push_back(c.Service + "/" + c.Name);
  EXPECT_EQ(got, want);
}

// A corrupt row fails every reader that touches it, and no error quotes a stored value.
TEST_F(CredentialsTest, CorruptRowsFailReadersWithoutQuotingValues) {
  // This healthy row stays beside the bad one, which shows that a single corrupt row fails a
  // listing as a whole instead of being skipped.
  ASSERT_TRUE(SetCredential(*db_, ctx_, "web", "ok", {}, {}));
  struct Case {
    std::string fields, pub;
    std::string get_prefix, list_prefix, names_prefix;
  };
  // The text ends inside the string value, so the secret is the last thing a parser reads. A
  // parser message that quotes its last token would carry it out.
  const std::string broken_secret = fmt::format(R"({{"api_key":"{})", kSecret);  // unterminated
  // The cases cover broken syntax, a wrong outer type (array for fields, object for public), a
  // value that is not a string, and extreme nesting. Only prefixes are given, since what follows
  // them may depend on the parser.
  const Case cases[] = {
      {broken_secret, "[]", "get credential web/bad: corrupt fields: ",
       "list credentials: corrupt fields for web/bad: ", "credential field names web/bad: corrupt fields: "},
      {"[1]", "[]", "get credential web/bad: corrupt fields: ",
       "list credentials: corrupt fields for web/bad: ", "credential field names web/bad: corrupt fields: "},
      {fmt::format(R"({{"api_key":"{}","n":1}})", kSecret), "[]", "get credential web/bad: corrupt fields: ",
       "list credentials: corrupt fields for web/bad: ", "credential field names web/bad: corrupt fields: "},
      {"{}", "{}", "get credential web/bad: corrupt public: ",
       "list credentials: corrupt public for web/bad: ", "credential field names web/bad: corrupt public: "},
      {"{}", "[1", "get credential web/bad: corrupt public: ",
       "list credentials: corrupt public for web/bad: ", "credential field names web/bad: corrupt public: "},
      // Nested far past any real map: refused before a tree is built.
      {std::string(100000, '[') + std::string(100000, ']'), "[]", "get credential web/bad: corrupt fields: JSON nested too deep",
       "list credentials: corrupt fields for web/bad: ", "credential field names web/bad: corrupt fields: "},
  };
  for (const auto& c : cases) {
    // From the second round on, the row that the previous round repaired is still there and has to
    // go before the raw insert.
    ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM credentials WHERE name = 'bad'"));
    ASSERT_TRUE(db_->Exec(ctx_,
                          "INSERT INTO credentials(service, name, fields, public, created_at, updated_at) "
                          "VALUES('web', 'bad', ?, ?, 1, 1)",
                          c.fields, c.pub));
    // All three readers run before any check, so that the loop below can search their messages
    // together.
    auto got = GetCredential(*db_, ctx_, "web", "bad");
    auto list = ListCredentials(*db_, ctx_);
    auto names = CredentialFieldNames(*db_, ctx_);
    ASSERT_FALSE(got) << c.fields << " " << c.pub;
    ASSERT_FALSE(list) << c.fields << " " << c.pub;
    ASSERT_FALSE(names) << c.fields << " " << c.pub;
    EXPECT_TRUE(got.error().message().starts_with(c.get_prefix)) << got.error().message();
    EXPECT_TRUE(list.error().message().starts_with(c.list_prefix)) << list.error().message();
    EXPECT_TRUE(names.error().message().starts_with(c.names_prefix)) << names.error().message();
    for (const auto& msg : {got.error().message(), list.error().message(), names.error().message()}) {
      EXPECT_EQ(msg.find("very-secret"), std::string::npos) << msg;
    }
    // Storing it again repairs it.
    ASSERT_TRUE(SetCredential(*db_, ctx_, "web", "bad", {}, {}));
    // The listing reads every row, so its success shows that the bad row is usable again.
    // SetCredential therefore must not depend on decoding the old row.
    EXPECT_TRUE(ListCredentials(*db_, ctx_));
  }
}

TEST_F(CredentialsTest, StatementFailuresNameServiceAndName) {
  // With the table gone each statement fails in the database itself, so the errors below are
  // wrapped database errors, not refusals by an input check.
  ASSERT_TRUE(db_->Exec(ctx_, "DROP TABLE credentials"));
  auto set = SetCredential(*db_, ctx_, "web", "x", {{"api_key", kSecret}}, {});
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().message().starts_with("set credential web/x: ")) << set.error().message();
  EXPECT_EQ(set.error().message().find("very-secret"), std::string::npos);
  auto has = HasCredential(*db_, ctx_, "web", "x");
  ASSERT_FALSE(has);
  EXPECT_TRUE(has.error().message().starts_with("has credential web/x: "));
  auto del = DeleteCredential(*db_, ctx_, "web", "x");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().message().starts_with("delete credential web/x: "));
  auto list = ListCredentials(*db_, ctx_);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message().starts_with("list credentials: "));
  auto names = CredentialFieldNames(*db_, ctx_);
  ASSERT_FALSE(names);
  EXPECT_TRUE(names.error().message().starts_with("credential field names: "));
}

// A secret goes back out with the bytes it came in with, or is refused without being shown.
TEST_F(CredentialsTest, BytesThatJSONCannotCarryAreRefused) {
  // The bytes ff and fe never occur in UTF-8. The readable secret follows them, so a message
  // quoting the value would be caught by the search for kSecret below.
  const std::string bad = std::string("pa\xff\xfess") + kSecret;
  // One case for each place text can enter: a field value, a field name and a public name. "k\xc3"
  // breaks off in a two-byte sequence, and ed a0 80 would encode the surrogate U+D800, which UTF-8
  // forbids.
  struct Case {
    Fields fields;
    Names pub;
    std::string want;
  } cases[] = {
      {{{"api_key", bad}}, {}, "set credential web/x: the value of field \"api_key\" is not valid UTF-8 and cannot be stored unchanged"},
      {{{"k\xc3", "v"}}, {}, "set credential web/x: a field name is not valid UTF-8"},
      {{{"k", "v"}}, {"\xed\xa0\x80"}, "set credential web/x: a public field name is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = SetCredential(*db_, ctx_, "web", "x", c.fields, c.pub);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().message().find(kSecret), std::string::npos);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM credentials"), 0);
  // Any valid text, control characters and all, comes back exactly.
  const std::string odd = std::string("a\x01\x7f\u00e9\U0001F600\0z", 11);
  // The explicit length 11 is needed because of the NUL before "z": 1+1+1 bytes, 2 for é, 4 for
  // the emoji, then NUL and z. Without it the string would end after 9 bytes.
  auto stored = SetCredential(*db_, ctx_, "web", "x", {{"api_key", odd}}, {});
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Fields.at("api_key"), odd);
}

}  // namespace
}  // namespace kiv::db
