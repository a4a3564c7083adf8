// The "purpose." family: what sessions are for.
#pragma once

#include <optional>

#include "rpc/turns/parts.h"

namespace kiv::rpc {

// The "purpose." methods: listing, reading, adding, editing and deleting purposes. An edit stops the
// running turns of the live sessions carrying the purpose, so that none runs on under the old
// rules. The router calls dispatchPurpose on the requesting connection's executor, so calls run on
// many threads at once. It holds no state and no lock of its own.
class PurposeFamily {
 public:
  struct Deps {
    db::DB* db;
    Chat& chat;
  };
  explicit PurposeFamily(const Deps& d) : db_(d.db), chat_(d.chat) {}
  PurposeFamily(const PurposeFamily&) = delete;
  PurposeFamily& operator=(const PurposeFamily&) = delete;

  // Answers one "purpose." request; a method the family lacks gets "method not found".
  std::optional<Response> dispatchPurpose(const Call& call);

 private:
  // Constant after construction.
  db::DB* const db_;                      // null: no store, every method refuses
  Chat& chat_;                            // the turns an edit stops
};

}  // namespace kiv::rpc
