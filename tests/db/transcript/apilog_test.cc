/*
 * Drives the per-session API log through a real store file and checks what a reader gets back,
 * what the tables hold and which entries pruning removes. Requests that resemble each other share
 * a stored body, so the sharing tests keep a copy of what they append in want_ and compare it with
 * the log as read, after growth, pruning, a restart, an upgrade, retention and damage to the rows.
 * The remaining tests cover workspace baselines, session summaries, the bytes of kept tool
 * arguments and the policies that decide which reasoning a message list retains; those policies
 * need no store.
 */
#include "db/transcript/apilog.h"

#include <algorithm>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/core/db.h"
#include "db/transcript/digests.h"
#include "db/transcript/sessions.h"
#include "db/work/retention.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

// One project with one session, laid down anew for each test. Ids and counts can be compared
// directly because each test has its own store file.
class APILogTest : public testing::StoreTest {
 protected:
  void Seed() override {
    app_ = InsertProject("app");
    s1_ = NewSession();
  }
  int64_t NewSession() { return InsertSession({.project_id = app_}); }
  // Entries come back in the order they were appended, which the index checks below rely on. A
  // failed read is reported here and yields an empty list, so the caller's size check fails next.
  std::vector<APILogEntry> Log(int64_t s) {
    auto r = APILog(*db_, ctx_, s);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<APILogEntry>{};
  }
  // Appends size bytes to the pool that pinned selects. An append can succeed and still carry a
  // PruneErr, since pruning reports its failure apart from the insert, so both are checked. A
  // failed append yields 0.
  int64_t Append(bool pinned, int64_t size) {
    auto r = pinned ? AppendAPILogPinned(*db_, ctx_, s1_, "response", std::string(size, 'p'))
                    : AppendAPILog(*db_, ctx_, s1_, "request", std::string(size, 'u'));
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r && r->PruneErr);
    return r ? r->ID : 0;
  }

  int64_t app_ = 0;
  int64_t s1_ = 0;
};

// Covers the optional fields of an entry and how they show in JSON.
TEST_F(APILogTest, EntriesAndJSON) {
  auto a = AppendAPILogOrigin(*db_, ctx_, s1_, "request", "{}", R"({"a":"b"})", "summary");
  ASSERT_TRUE(a);
  auto b = AppendAPILogPinnedOrigin(*db_, ctx_, s1_, "response", "error: empty response", "summary");
  ASSERT_TRUE(b);
  ASSERT_TRUE(AppendAPILogHeaders(*db_, ctx_, s1_, "request", "x", ""));
  auto log = Log(s1_);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].Headers, R"({"a":"b"})");
  EXPECT_EQ(log[0].Origin, "summary");
  EXPECT_TRUE(log[1].Pinned);
  EXPECT_EQ(log[1].Origin, "summary");
  // An empty origin, empty headers and an unset pin leave no key in the JSON, rather than an empty
  // string or false. The key order is part of what is compared.
  EXPECT_EQ(json::Encode(log[2].ToJSON()),
            fmt::format(R"({{"id":{},"session_id":{},"direction":"request","payload":"x","created_at":{}}})", log[2].ID,
                        s1_, log[2].CreatedAt));
  EXPECT_EQ(json::Encode(log[1].ToJSON()),
            fmt::format(R"({{"id":{},"session_id":{},"direction":"response","payload":"error: empty response",)"
                        R"("origin":"summary","pinned":true,"created_at":{}}})",
                        log[1].ID, s1_, log[1].CreatedAt));
  // The bytes column counts the payload alone: "{}" gives 2, although this entry also carries
  // headers and an origin.
  int64_t bytes = 0;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT bytes FROM api_log WHERE id = ?", a->ID).Scan({&bytes}));
  EXPECT_EQ(bytes, 2);
}

// The cap applies to the unpinned pool by itself. The pinned 1000 bytes are the oldest entry, yet
// they neither count toward the 5 MiB nor get removed.
TEST_F(APILogTest, UnpinnedPoolTrimmedOldestFirst) {
  const int64_t pinned = Append(true, 1000);
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Append(false, 1048576));
  // 5 MiB exactly: nothing trimmed yet.
  EXPECT_EQ(Log(s1_).size(), 6u);
  // Ten bytes more make 5 MiB + 10, so the oldest unpinned entry, ids[0], goes and 4 MiB + 10
  // remain. The log holds the pinned entry and ids[1] to ids[5], six again.
  ids.push_back(Append(false, 10));
  auto log = Log(s1_);
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].ID, pinned);
  EXPECT_EQ(log[1].ID, ids[1]);
  // An unpinned entry over the cap goes right after its insert, and takes no other entry with it.
  Append(false, MaxAPILogBytesPerSession + 1);
  auto after = Log(s1_);
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(after.back().ID, ids.back());
}

// The newest pinned entry stays even when it alone exceeds the cap: 6 MiB is kept at first. The
// 10-byte append then becomes the newest, and the pool is still over the cap until the big one
// goes.
TEST_F(APILogTest, PinnedPoolKeepsNewestWhateverItsSize) {
  const int64_t big = Append(true, 6 * 1048576);
  ASSERT_EQ(Log(s1_).size(), 1u);
  const int64_t second = Append(true, 10);
  auto log = Log(s1_);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].ID, second);
  EXPECT_NE(big, second);
}

// Pinning by hand can leave the pinned pool over its cap, here at 3 + 3 = 6 MiB, until the next
// pinned append trims it.
TEST_F(APILogTest, PinMovesEntryWithoutPruning) {
  const int64_t first = Append(false, 3 * 1048576);
  Append(true, 3 * 1048576);
  ASSERT_TRUE(PinAPILogEntry(*db_, ctx_, s1_, first));
  // Pinning a foreign session's id changes nothing.
  ASSERT_TRUE(PinAPILogEntry(*db_, ctx_, s1_ + 100, first));
  EXPECT_EQ(Log(s1_).size(), 2u);
  // The next pinned append prunes the pool including the pinned-by-hand entry.
  const int64_t last = Append(true, 10);
  // Age follows the order of appending, not of pinning: first was pinned last but is the oldest
  // row, so it is the one removed. The other 3 MiB entry and the 10 bytes fit together.
  auto log = Log(s1_);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].ID, last);
  EXPECT_TRUE(log[0].Pinned);
  EXPECT_NE(log[0].ID, first);
}

// No session 4242 exists, so the insert itself fails. Searching backwards from position 0 matches
// only at the start, which makes this a check of the message's prefix.
TEST_F(APILogTest, InsertFailureIsWrapped) {
  auto r = AppendAPILog(*db_, ctx_, 4242, "request", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("append api log: ", 0), 0u);
}

// A request body as a client builds it: the messages so far inside a fixed head and tail, so each
// request is the one before plus a message. Multi-byte text sits at every edge a difference can
// fall on.
std::string RequestBody(int messages, std::string_view model = "m") {
  std::string body = fmt::format(R"({{"model":"{}","messages":[)", model);
  for (int i = 0; i < messages; ++i) {
    if (i > 0) body += ',';
    // Number, length and letter vary with i, so neighbouring messages differ. Message 5, for
    // example, has the role assistant and the content é5, a space, 905 times the letter f, and é.
    body += fmt::format(R"({{"role":"{}","content":"é{} {}é"}})", i % 2 ? "assistant" : "user", i,
                        std::string(900 + i % 7, 'a' + i % 26));
  }
  // The long tail puts each added message in the middle of the body, so two requests share bytes
  // on both sides of the difference and not just a common start.
  body += R"(],"tools":[{"type":"function","function":{"name":"read","description":")" + std::string(3000, 'd') +
          R"(é"}}],"stream":true})";
  return body;
}

// What the store holds for the session's log: stored payloads and the bodies they share.
int64_t StoredLogBytes(DB& db, const Context& ctx, int64_t session) {
  // LENGTH of text counts characters in SQLite; the cast to BLOB makes it count bytes, which
  // matters with é in the bodies. SUM over no rows is NULL, hence the COALESCE to 0.
  int64_t rows = 0, bodies = 0;
  EXPECT_TRUE(db.QueryRow(ctx, "SELECT COALESCE(SUM(LENGTH(CAST(payload AS BLOB))), 0) FROM api_log WHERE session_id = ?",
                          session)
                  .Scan({&rows}));
  EXPECT_TRUE(db.QueryRow(ctx,
                          "SELECT COALESCE(SUM(LENGTH(CAST(body AS BLOB))), 0) FROM api_log_bodies WHERE session_id = ?",
                          session)
                  .Scan({&bodies}));
  return rows + bodies;
}

// What one append was given, and so what reading it must return.
struct Logged {
  std::string direction, payload, headers, origin;
  bool pinned = false;
};

class APILogSharingTest : public APILogTest {
 protected:
  // Appends and remembers what a reader must get back.
  int64_t Add(Logged e) {
    // The pinned call takes no headers, so a pinned Logged must leave headers empty or the
    // comparison in ExpectReadsBack fails.
    auto r = e.pinned ? AppendAPILogPinnedOrigin(*db_, ctx_, s1_, e.direction, e.payload, e.origin)
                      : AppendAPILogOrigin(*db_, ctx_, s1_, e.direction, e.payload, e.headers, e.origin);
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r && r->PruneErr) << r->PruneErr->message();
    if (!r) return 0;
    want_[r->ID] = std::move(e);
    return r->ID;
  }
  // The log as read equals, entry for entry and byte for byte, what was appended and not pruned.
  void ExpectReadsBack() {
    auto log = Log(s1_);
    // Entries missing from the log are taken as pruned: they drop out of want_ without a failure.
    // A test that expects a certain entry to stay or go checks want_.count after this call.
    std::map<int64_t, Logged> still;
    for (const auto& e : log) {
      auto it = want_.find(e.ID);
      ASSERT_NE(it, want_.end()) << e.ID;
      EXPECT_EQ(e.Direction, it->second.direction) << e.ID;
      // Compared as a plain bool so that a mismatch prints the two sizes and not the bodies, which
      // can run to megabytes.
      EXPECT_TRUE(e.Payload == it->second.payload) << e.ID << ": " << e.Payload.size() << " bytes read, "
                                                   << it->second.payload.size() << " appended";
      EXPECT_EQ(e.Headers, it->second.headers) << e.ID;
      EXPECT_EQ(e.Origin, it->second.origin) << e.ID;
      EXPECT_EQ(e.Pinned, it->second.pinned) << e.ID;
      // The bytes column must hold the size a reader gets, even when the row itself stores only
      // the part that differs from the shared body.
      int64_t bytes = 0;
      ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT bytes FROM api_log WHERE id = ?", e.ID).Scan({&bytes}));
      EXPECT_EQ(bytes, static_cast<int64_t>(e.Payload.size())) << e.ID;
      still.emplace(e.ID, it->second);
    }
    want_ = std::move(still);
    // No body outlives the entries that share it.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM api_log_bodies b WHERE NOT EXISTS "
                    "(SELECT 1 FROM api_log l WHERE l.body_id = b.id)"),
              0);
  }
  // Sums the sizes as read, not as stored, of one of the session's two pools: 1 for pinned, 0 for
  // unpinned.
  int64_t LogicalBytes(int pinned) {
    return Count(fmt::format("SELECT COALESCE(SUM(bytes), 0) FROM api_log WHERE session_id = {} AND pinned = {}", s1_,
                             pinned));
  }
  // The old handle is released before the same file is opened again, so whatever the store kept
  // only in memory is gone. It opens file_ and not path(), because a test may have switched to
  // another file.
  void Reopen() {
    db_.reset();
    auto db = DB::Open(file_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }

  // The expected log of s1_ by row id. Entries written without Add must be entered by hand, and
  // changed by hand when a row is pinned later.
  std::map<int64_t, Logged> want_;
  std::string file_ = path();
};

// Requests and responses alternate, so a request must find its shared body across the response in
// between.
TEST_F(APILogSharingTest, GrowingRequestsAreStoredOnceAndReadBackWhole) {
  int64_t logical = 0;
  for (int n = 200; n < 220; ++n) {
    std::string body = RequestBody(n);
    logical += static_cast<int64_t>(body.size());
    Add({"request", std::move(body), R"({"Content-Type":["application/json"]})"});
    // Left out of logical but counted by StoredLogBytes; at a few dozen bytes each, the responses
    // hardly move the comparison below, where 4 MB of requests allow about 500 KB stored.
    Add({"response", fmt::format(R"({{"content":"answer {}"}})", n)});
  }
  ExpectReadsBack();
  // Twenty requests of about 200 KB: the store keeps one of them and the messages added since.
  EXPECT_LT(StoredLogBytes(*db_, ctx_, s1_), logical / 8);
  // Twenty requests lead to a single body, and the responses add none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_log_bodies"), 1);
}

TEST_F(APILogSharingTest, ShapesOfDifferenceReadBackByteForByte) {
  const std::string base = RequestBody(30);
  std::string edited = base;
  // The two letters are C3 A9 and C3 A8 in UTF-8, so the bytes first differ in the middle of a
  // character. Both strings are 4 bytes long and the body keeps its length.
  edited.replace(edited.find("é5 "), 4, "è5 ");  // a change deep inside, one character for another
  std::string cut = base;
  // The extra C3 stands before C3 A9, so the shared start can end after the first C3, half way
  // through a character. The payload is then not valid UTF-8 and must still come back unchanged.
  cut.insert(cut.find("é29"), "\xC3");  // a change that splits the shared bytes inside a character
  const std::vector<Logged> cases = {
      {"request", base},
      {"request", base},                               // nothing differs
      {"request", RequestBody(31)},                     // a message more
      {"request", edited},
      {"request", cut},
      {"request", RequestBody(30, "other-model")},     // differs near the start
      {"request", std::string(5000, 'z')},              // nothing shared: a body of its own
      {"request", RequestBody(31), "", "summary"},      // another origin keeps its own body
      {"request", RequestBody(32), "", "summary"},
      {"request", RequestBody(32), "", "", true},       // pinned
      {"request", "small"},
      {"response", RequestBody(33)},                    // responses are kept whole
  };
  // The order matters, since what a request can share depends on those appended before it. All
  // cases together stay far below the cap, so pruning plays no part here.
  for (const auto& c : cases) Add(c);
  ExpectReadsBack();
}

TEST_F(APILogSharingTest, PruningCountsWhatAReaderGets) {
  // Each request is about 150 KB and shares nearly all of it: the cap holds in the bytes read back,
  // not in the few bytes stored.
  for (int n = 150; n < 200; ++n) Add({"request", RequestBody(n)});
  const int64_t pinned_row = Add({"request", RequestBody(200)});
  // The row must be pinned before the next loop, whose requests come to about 8 MB and push every
  // older unpinned entry out.
  ASSERT_TRUE(PinAPILogEntry(*db_, ctx_, s1_, pinned_row));
  // Add recorded the entry as unpinned, so the expectation has to follow the pin.
  want_[pinned_row].pinned = true;
  for (int n = 201; n < 240; ++n) Add({"request", RequestBody(n)});
  EXPECT_LE(LogicalBytes(0), MaxAPILogBytesPerSession);
  // Pruning stops as soon as the pool fits, so it falls short of the cap by less than one entry.
  // The largest body here, with 239 messages, is about 230 KB, which 250000 covers.
  EXPECT_GT(LogicalBytes(0), MaxAPILogBytesPerSession - 250000);
  ExpectReadsBack();
  // The pinned row is older than every unpinned entry left, and the body it needs has to stay for
  // it to read back.
  EXPECT_EQ(want_.count(pinned_row), 1u);
  // An unpinned request over the cap goes at once, and so does the body stored for it.
  std::string huge = RequestBody(6000);
  ASSERT_GT(static_cast<int64_t>(huge.size()), MaxAPILogBytesPerSession);
  const int64_t gone = Add({"request", huge});
  ExpectReadsBack();
  EXPECT_EQ(want_.count(gone), 0u);
  EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM api_log_bodies WHERE LENGTH(body) > {}", MaxAPILogBytesPerSession)),
            0);
}

// Ten requests of about 100 KB stay under the cap, so no body disappears by pruning and the count
// at the end shows sharing alone.
TEST_F(APILogSharingTest, RestartKeepsEveryEntryAndStartsAFreshBody) {
  for (int n = 100; n < 105; ++n) Add({"request", RequestBody(n)});
  Reopen();
  ExpectReadsBack();
  for (int n = 105; n < 110; ++n) Add({"request", RequestBody(n)});
  ExpectReadsBack();
  // One body serves the five requests before the restart and one the five after it: the first
  // request after reopening does not join the body already in the file.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_log_bodies"), 2);
}

TEST_F(APILogSharingTest, EntriesWrittenBeforeTheUpgradeReadAsBefore) {
  // A store as the build before this one left it, with whole entries in it.
  db_.reset();
  // A new file is needed because set-up has already brought agent.db to the current schema.
  file_ = tmp_.Join("old.db");
  const auto& all = Migrations();
  // The range passed on below ends just before this migration, so the old store has everything up
  // to it but not the migration itself.
  auto cut = std::find_if(all.begin(), all.end(), [](const Migration& m) { return m.name == "api_log_bodies"; });
  ASSERT_NE(cut, all.end());
  {
    auto old = DB::OpenWithMigrations(file_, std::span<const Migration>(all.begin(), cut));
    ASSERT_TRUE(old) << old.error().message();
    db_ = std::move(*old);
    // The new file has none of the rows that Seed wrote, so the project and session are made again
    // and their ids replaced.
    app_ = InsertProject("app");
    s1_ = NewSession();
    for (int n = 5; n < 8; ++n) {
      std::string body = RequestBody(n);
      // Plain SQL that names only columns the old schema has, with the whole body as payload. The
      // middle one of the three rows is pinned, so both pools cross the upgrade.
      auto r = db_->Exec(ctx_,
                         "INSERT INTO api_log (session_id, direction, bytes, payload, headers, origin, pinned, "
                         "created_at) VALUES (?, 'request', ?, ?, 'h', '', ?, 7)",
                         s1_, static_cast<int64_t>(body.size()), body, n == 6);
      ASSERT_TRUE(r) << r.error().message();
      want_[r->last_insert_id] = Logged{"request", body, "h", "", n == 6};
    }
  }
  // Opening with the full list applies the migrations that were held back.
  Reopen();
  ExpectReadsBack();
  for (int n = 8; n < 12; ++n) Add({"request", RequestBody(n)});
  ExpectReadsBack();
  // The upgrade leaves the three old rows whole and without a body, while the four requests added
  // since each refer to one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_log WHERE body_id IS NULL"), 3);
}

TEST_F(APILogSharingTest, BodiesGoWithRetentionAndWithTheirSession) {
  for (int n = 100; n < 104; ++n) Add({"request", RequestBody(n)});
  // A body belongs to one session: the other session's requests resemble those of s1_ but get a
  // body of their own, which makes two.
  const int64_t other = NewSession();
  ASSERT_TRUE(AppendAPILog(*db_, ctx_, other, "request", RequestBody(200)));
  ASSERT_TRUE(AppendAPILog(*db_, ctx_, other, "request", RequestBody(201)));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_log_bodies"), 2);
  // The other session's entries age out: the rows go, and the body they shared.
  Exec(fmt::format("UPDATE api_log SET created_at = 1 WHERE session_id = {}", other));
  PrunedAPILog pruned;
  // The cutoff of 2 takes the rows just set to 1 and leaves those of s1_, which carry the real
  // time.
  ASSERT_TRUE(PruneAPILogBefore(*db_, ctx_, 2, 0, pruned));
  EXPECT_EQ(pruned.Rows, 2);
  // The bytes reported are the full sizes of both requests, although the second was stored mostly
  // as a reference to the shared body.
  EXPECT_EQ(pruned.Bytes, static_cast<int64_t>(RequestBody(200).size() + RequestBody(201).size()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_log_bodies"), 1);
  ExpectReadsBack();
  ASSERT_TRUE(DeleteSession(*db_, ctx_, s1_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_log_bodies"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

TEST_F(APILogSharingTest, DamagedStoredPartsAreAnError) {
  const int64_t first = Add({"request", RequestBody(10)});
  const int64_t second = Add({"request", RequestBody(11)});
  // Each damage is paired with the statement that undoes it, so one fault is tested at a time.
  // Mapping tail to -tail - 1 gives a negative number for any tail from 0 up and is its own
  // inverse: 3000 becomes -3001 and then 3000 again.
  const std::vector<std::pair<std::string, std::string>> damages = {
      {fmt::format("UPDATE api_log SET head = head + 100000 WHERE id = {}", second),
       fmt::format("UPDATE api_log SET head = head - 100000 WHERE id = {}", second)},
      {fmt::format("UPDATE api_log SET tail = -tail - 1 WHERE id = {}", second),
       fmt::format("UPDATE api_log SET tail = -tail - 1 WHERE id = {}", second)},
      {fmt::format("UPDATE api_log SET bytes = bytes + 1 WHERE id = {}", first),
       fmt::format("UPDATE api_log SET bytes = bytes - 1 WHERE id = {}", first)},
  };
  for (const auto& [damage, undo] : damages) {
    SCOPED_TRACE(damage);
    Exec(damage);
    // Calls APILog directly, since Log would report the expected error as a failure. One damaged
    // entry makes the whole read fail, not just that entry.
    auto r = APILog(*db_, ctx_, s1_);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("do not add up"), std::string::npos) << r.error().message();
    Exec(undo);
  }
  // Also proves that the undo statements restored the rows completely.
  ExpectReadsBack();
}

// A session without a baseline reads as an empty string, while a session that does not exist is
// ErrNotFound, for reading and for setting alike.
TEST_F(APILogTest, WorkspaceBaseline) {
  auto none = WorkspaceBaseline(*db_, ctx_, s1_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  ASSERT_TRUE(SetWorkspaceBaseline(*db_, ctx_, s1_, "abc123"));
  EXPECT_EQ(WorkspaceBaseline(*db_, ctx_, s1_).value_or("?"), "abc123");
  auto missing = WorkspaceBaseline(*db_, ctx_, 4242);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  auto set_missing = SetWorkspaceBaseline(*db_, ctx_, 4242, "x");
  ASSERT_FALSE(set_missing);
  EXPECT_TRUE(Is(set_missing.error(), ErrNotFound));
}

// A session without a summary is no error: the result has its id filled in and the rest empty.
// Setting again replaces the row, so the boundary moves from 5 to 9 and one row remains.
TEST_F(APILogTest, SessionSummary) {
  auto empty = GetSessionSummary(*db_, ctx_, s1_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->SessionID, s1_);
  EXPECT_EQ(empty->Boundary, 0);
  EXPECT_EQ(empty->Summary, "");
  ASSERT_TRUE(SetSessionSummary(*db_, ctx_, s1_, 5, "first"));
  ASSERT_TRUE(SetSessionSummary(*db_, ctx_, s1_, 9, "second"));
  auto got = GetSessionSummary(*db_, ctx_, s1_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Boundary, 9);
  EXPECT_EQ(got->Summary, "second");
  EXPECT_GT(got->UpdatedAt, 0);
  int64_t rows = 0;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT COUNT(*) FROM session_summaries").Scan({&rows}));
  EXPECT_EQ(rows, 1);
}

TEST_F(APILogTest, KeepArgsBytesCountsBytes) {
  auto add = [&](const std::string& tool, const std::string& args) {
    auto r = db_->Exec(ctx_,
                       "INSERT INTO tool_calls (session_id, call_id, tool, arguments, status, created_at) "
                       "VALUES (?, 'c', ?, ?, 'done', 1)",
                       s1_, tool, args);
    ASSERT_TRUE(r) << r.error().message();
  };
  add("think", "ééé");  // 6 bytes
  add("think", "abcd");
  add("bash", "0123456789");
  // Until tools are named on the store no call counts, whatever its arguments.
  auto none = SessionKeepArgsBytes(*db_, ctx_, s1_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  std::vector<std::string> names = {"think", "note"};
  SetKeepArgsTools(*db_, names);
  auto got = SessionKeepArgsBytes(*db_, ctx_, s1_);
  ASSERT_TRUE(got) << got.error().message();
  // 6 + 4 = 10 from the two think calls; counting characters would give 3 + 4 = 7. The bash call
  // is not in the list, and note has no calls to add.
  EXPECT_EQ(*got, 10);
}

// Builds an assistant message with just the parts the policies look at, each of which can be left
// out.
Message Asst(bool reasoning, bool tools, std::string sig = "", std::string blocks = "") {
  Message m;
  m.Role = "assistant";
  if (reasoning) m.ReasoningContent = "r";
  if (tools) m.ToolCalls = R"([{"id":"c","function":{}}])";
  m.ReasoningSignature = std::move(sig);
  m.ReasoningBlocks = std::move(blocks);
  return m;
}
Message User() {
  Message m;
  m.Role = "user";
  return m;
}

TEST(ReasoningRetainedTest, Policies) {
  std::vector<Message> msgs = {Asst(true, true), Asst(true, false, "sig"), Asst(true, false, "", "[{}]"),
                               User(),           Asst(true, true),        Asst(false, true)};
  // An empty or unknown policy name keeps everything, just as "all" does.
  for (std::string p : {"all", "", "bogus"}) {
    EXPECT_EQ(ReasoningRetained(msgs, p), std::vector<bool>(6, true)) << p;
  }
  // Messages 0 and 4 have reasoning next to tool calls and neither signature nor blocks, and they
  // lose it. The user message and the one without reasoning are flagged true as well, so true does
  // not mean that reasoning is present.
  EXPECT_EQ(ReasoningRetained(msgs, "none"), (std::vector<bool>{false, true, true, true, false, true}));
  // The user message at index 3 starts the current turn, so message 4 keeps its reasoning and
  // message 0 does not.
  EXPECT_EQ(ReasoningRetained(msgs, "current-turn"), (std::vector<bool>{false, true, true, true, true, true}));
}

// Rounds are dropped in blocks of three while at least three stay: 5 rounds drop none, 6 and 8
// drop 3, and 9 drop 6. The cut therefore stays put for several rounds instead of moving with each
// one.
TEST(ReasoningRetainedTest, LastKRounds) {
  struct Case {
    int rounds;
    int dropped;
  } cases[] = {{3, 0}, {5, 0}, {6, 3}, {8, 3}, {9, 6}};
  for (const auto& c : cases) {
    std::vector<Message> msgs = {User()};
    for (int i = 0; i < c.rounds; ++i) msgs.push_back(Asst(true, true));
    auto flags = ReasoningRetained(msgs, "last-K-rounds");
    // The user message takes index 0, so round i sits at i + 1.
    for (int i = 0; i < c.rounds; ++i) EXPECT_EQ(flags[i + 1], i >= c.dropped) << c.rounds << " round " << i;
  }
  // Without any user message every round belongs to the current turn.
  std::vector<Message> no_user(6, Asst(true, true));
  auto flags = ReasoningRetained(no_user, "last-K-rounds");
  EXPECT_EQ(flags, (std::vector<bool>{false, false, false, true, true, true}));
}

}  // namespace
}  // namespace kiv::db
