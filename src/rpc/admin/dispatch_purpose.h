#pragma once

#include "rpc/turns/parts.h"

namespace kiv::rpc {

// The "purpose." methods.
class PurposeFamily {
 public:
  struct Deps {
    db::DB* db;
    agent::Service* agent;
    std::shared_ptr<Logger> logger;
    Chat& chat;
  };
  explicit PurposeFamily(const Deps& d) : db_(d.db), agent_(d.agent), logger_(d.logger), chat_(d.chat) {}
  PurposeFamily(const PurposeFamily&) = delete;
  PurposeFamily& operator=(const PurposeFamily&) = delete;

  std::optional<Response> dispatchPurpose(const Call& call);

 private:
  db::DB* const db_;
  agent::Service* const agent_;
  const std::shared_ptr<Logger> logger_;
  Chat& chat_;
};

}  // namespace kiv::rpc
