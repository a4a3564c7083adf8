/*
 * Cuts server-sent event bodies into pieces, feeds them to SseReader and checks what its handler
 * receives and which error it leaves. The same expectations must hold for each piece size, so a
 * cut may fall inside a field name or between CR and LF. Feed answers false once reading must end,
 * and Read calls Finish only when that has not happened.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/sse.h"

namespace kiv::llm {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

struct Seen {
  std::vector<std::string> events;  // "name|data"
};

// Feeds body to a reader cut into pieces of step bytes (0: whole), then finishes it.
Seen Read(SseReader::Mode mode, std::string_view body, size_t step, size_t max_line = kMaxSseLine,
          std::optional<Error>* error = nullptr) {
  Seen seen;
  SseReader r(mode, [&](std::string_view event, std::string_view data) {
    seen.events.push_back(std::string(event) + "|" + std::string(data));
    // False asks the reader to stop; with the whole body in one piece, it must do so inside a
    // single Feed.
    return data != "STOP";
  }, max_line);
  bool go = true;
  if (step == 0) step = body.size() + 1;
  for (size_t i = 0; go && i < body.size(); i += step) go = r.Feed(body.substr(i, step));
  // A last event with no blank line after it comes out here, as in "data: last".
  if (go) r.Finish();
  if (error) *error = r.error();
  return seen;
}

TEST(SseReader, EventsWhateverThePieces) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"named and unnamed", "event: a\ndata: 1\n\ndata: 2\n\n", {"a|1", "|2"}},
      {"crlf, comments, other fields", ": hi\r\nid: 7\r\nretry: 5\r\nevent: b\r\ndata: x\r\n\r\n", {"b|x"}},
      {"data lines joined", "data: one\ndata:two\ndata\n\n", {"|one\ntwo\n"}},
      {"one leading blank removed", "data:  two blanks\n\n", {"| two blanks"}},
      {"no blank line at the end", "event: c\ndata: last", {"c|last"}},
      {"an event without data is not dispatched", "event: d\n\ndata: e\n\n", {"|e"}},
      {"the handler stops the reading", "data: STOP\n\ndata: after\n\n", {"|STOP"}},
  };
  for (const Case& c : cases) {
    for (size_t step : {0, 1, 3, 7}) {
      EXPECT_THAT(Read(SseReader::Mode::kEvents, c.body, step).events, ElementsAreArray(c.want))
          << c.name << " in pieces of " << step;
    }
  }
}

// Blank lines play no part in this mode: a data line is a payload by itself, trimmed at both ends.
// The event name is dropped, so the tail after "event: x" arrives unnamed, and [DONE] is passed on
// like other data.
TEST(SseReader, DataLinesAreEachAPayload) {
  const std::string body = "  data: {\"a\":1}  \n\ndata:{\"b\":2}\r\ndata: [DONE]\nevent: x\n: c\ndata: tail";
  for (size_t step : {0, 1, 5}) {
    EXPECT_THAT(Read(SseReader::Mode::kDataLines, body, step).events,
                ElementsAre("|{\"a\":1}", "|{\"b\":2}", "|[DONE]", "|tail"))
        << step;
  }
}

TEST(SseReader, LinesAndEventsOverTheBound) {
  // With a bound of 16, "data: " and 10 letters make 16 bytes and pass, the CR not counted; 11
  // letters make 17. Event data counts its joining newlines: 6+1+6+1+3 is 17. Two events of 9
  // bytes pass because the count starts again.
  struct Case {
    const char* name;
    SseReader::Mode mode;
    std::string body;
    std::string why;  // empty: read whole
  } cases[] = {
      {"a line at the bound", SseReader::Mode::kEvents, "data: " + std::string(10, 'a') + "\r\n\n", ""},
      {"a line over it", SseReader::Mode::kEvents, "data: " + std::string(11, 'a') + "\n\n", "line longer than 16"},
      {"a line that never ends", SseReader::Mode::kDataLines, std::string(100, 'x'), "line longer than 16"},
      {"an event of many lines", SseReader::Mode::kEvents, "data: 123456\ndata: 123456\ndata: 123\n\n",
       "event longer than 16"},
      {"many short events", SseReader::Mode::kEvents, "data: 123456789\n\ndata: 123456789\n\n", ""},
  };
  for (const Case& c : cases) {
    for (size_t step : {0, 1, 4}) {
      std::optional<Error> err;
      Read(c.mode, c.body, step, 16, &err);
      if (c.why.empty()) {
        EXPECT_FALSE(err) << c.name << ": " << err->message();
      } else {
        ASSERT_TRUE(err) << c.name << " in pieces of " << step;
        EXPECT_THAT(err->message(), HasSubstr(c.why)) << c.name;
      }
    }
  }
}

TEST(SseReader, AHugeLineIsRefusedWithoutBeingKept) {
  // The reader gives up once a line passes the bound, however much more follows.
  SseReader r(SseReader::Mode::kEvents, [](std::string_view, std::string_view) { return true; });
  std::string piece(64 * 1024, 'a');
  size_t fed = 0;
  while (r.Feed(piece)) fed += piece.size();
  // fed counts accepted pieces; 16 of them, 64 KiB each, reach the bound exactly.
  EXPECT_LE(fed, kMaxSseLine + piece.size());
  ASSERT_TRUE(r.error());
  EXPECT_EQ(r.error()->message(), "server-sent line longer than 1048576 bytes");
  EXPECT_FALSE(r.Feed("\n\n"));
}

}  // namespace
}  // namespace kiv::llm
