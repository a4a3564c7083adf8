// System prompts and memories: the base of every session's system prompt and the short facts
// every session is given.
//
// The system prompt is versioned: each change stores a new version and makes it the one active
// version; an older version can be made active again, and no version is ever edited or deleted.
// A memory is one row, never edited. Both are read at the start of every turn, so a change
// reaches a session at its next turn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace kiv::db {

class DB;

struct SystemPrompt {
  int64_t ID = 0;
  int Version = 0;  // 1, 2, 3, ...; unique
  std::string Content;
  bool Active = false;
  int64_t CreatedAt = 0;  // Unix ms; the seeded version 1 carries 0

  nlohmann::ordered_json ToJSON() const;
};

struct Memory {
  int64_t ID = 0;  // also the order of creation
  std::string Content;
  int64_t CreatedAt = 0;  // Unix ms
  int64_t UpdatedAt = 0;  // Unix ms; equal to CreatedAt, since memories are never edited

  nlohmann::ordered_json ToJSON() const;
};

// The active version (the highest, should several be active), or the bare ErrNotFound.
Result<SystemPrompt> ActiveSystemPrompt(DB& db, const Context& ctx);
// Every version, highest first.
Result<std::vector<SystemPrompt>> ListSystemPrompts(DB& db, const Context& ctx);
// Stores content as the next version and makes it the one active version; returns the version.
// Empty content is refused; blanks are accepted.
Result<int> SetSystemPrompt(DB& db, const Context& ctx, const std::string& content);
// Makes version the one active version; the bare ErrNotFound when no row has it.
Status UseSystemPrompt(DB& db, const Context& ctx, int version);

// Stores a memory as given (callers refuse empty text) and returns it.
Result<Memory> AddMemory(DB& db, const Context& ctx, const std::string& content);
// Every memory, newest first.
Result<std::vector<Memory>> ListMemories(DB& db, const Context& ctx);
// The bare ErrNotFound when no memory has the id.
Status DeleteMemory(DB& db, const Context& ctx, int64_t id);

}  // namespace kiv::db
