// Refetch pins: when the model fetches again an item whose old copy the elision pass shrank, the
// tool message holding the fresh copy is pinned so that the pass never shrinks it in turn. A pin
// lasts until a tool writes the item (its release key), a newer pin for the same item replaces
// it, the session's size cap pushes it out (oldest refetch first), or its message or session is
// deleted. Pins are stored, so they outlive a restart.
//
// The tool pipeline decides when to pin and release; these are the records and the store
// operations behind it. Single statements on the handle; a session's pins are written from its
// own turn only.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/transcript/messages.h"
#include "db/transcript/repair.h"

namespace kiv::db {

class DB;

// A message is pinned only when its content is longer than this...
inline constexpr int64_t RefetchPinMinBytes = 512;
// ...and at most this long; the pinned contents of one session total at most this too.
inline constexpr int64_t RefetchPinMaxBytes = 65536;

// The identity of an item a tool read.
struct ReadRef {
  std::string Kind;     // "file" for file reads; other kinds have no range
  std::string Key;      // names the item within its kind
  std::string Release;  // the key of the write that makes this copy stale; may be empty
  std::string Path;
  int64_t From = 0;  // first line of a file range
  int64_t To = 0;    // last line; 0 for an open end

  // Same kind and key; for files the line ranges also overlap.
  bool Matches(const ReadRef& other) const;
};

// The identity of an item a tool writes; compared with the release key of pins.
struct WriteRef {
  std::string Key;
};

struct RefetchPin {
  int64_t ID = 0;
  int64_t SessionID = 0;
  std::string Kind;
  std::string Key;
  std::string Release;
  int64_t MessageID = 0;
  int64_t RefetchedAt = 0;  // Unix ms
  int64_t Bytes = 0;        // the pinned message's content length, as read
};

// Pins the session's message (as read) for the item, evicting the oldest other pins while the
// cap would be passed. A message that is not the session's, is too small or too large, or already
// carries a digest or header marker is silently not pinned.
Status RecordRefetchPin(DB& db, const Context& ctx, int64_t session_id, const ReadRef& ref,
                        int64_t message_id);
// The session has a pin of ref's kind and key on that message.
Result<bool> PinnedCopy(DB& db, const Context& ctx, int64_t session_id, const ReadRef& ref,
                        int64_t message_id);
// Deletes the session's pins released by key; an empty key deletes nothing. Returns the count.
Result<int64_t> ReleaseRefetchPins(DB& db, const Context& ctx, int64_t session_id, std::string_view key);
// The ids of the messages the session's pins protect.
Result<std::set<int64_t>> PinnedMessageIDs(DB& db, const Context& ctx, int64_t session_id);
// The session's pins whose message still exists, oldest refetch first.
Result<std::vector<RefetchPin>> RefetchPins(DB& db, const Context& ctx, int64_t session_id);
// The content carries a digest marker or a tool-header marker.
bool MessageContentElided(std::string_view content);
// The session's newest "tool" message answering call_id (id, session, role, content, tool calls
// and call id only), or nullopt.
Result<std::optional<Message>> ToolMessageForCall(DB& db, const Context& ctx, int64_t session_id,
                                                  std::string_view call_id);

}  // namespace kiv::db
