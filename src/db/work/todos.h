// Todo lists: named lists of work items kept for the whole install, one level of child lists.
//
// The store keeps the rules: titles and prompts are trimmed and never empty, list titles are
// unique without regard to ASCII case, items are numbered in their list (numbers are never
// reused below the highest), nesting stops at one level, and a list that an item points to cannot
// be deleted. Multi-statement writes run in one transaction each. Thread-safe as the handle is.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kiv::db {

class DB;

inline const ErrorKind ErrTodoListExists{"todo list already exists"};
inline const ErrorKind ErrTodoListReferenced{"todo list is referenced as a child list by an item"};
inline const ErrorKind ErrTodoDepth{
    "todo: one level of recursion; an item in a child list may not reference a child list of its own"};

// The item states, in this order.
inline constexpr std::array<std::string_view, 2> todoStates = {"open", "done"};
bool ValidTodoState(std::string_view state);

struct TodoList {
  int64_t ID = 0;
  std::string Title;
  int64_t CreatedAt = 0;

  nlohmann::ordered_json ToJSON() const;
};

struct TodoListCount {
  int64_t ID = 0;
  std::string Title;
  int64_t CreatedAt = 0;
  int64_t Items = 0;
  int64_t Open = 0;

  nlohmann::ordered_json ToJSON() const;
};

struct TodoItem {
  int64_t ID = 0;
  int64_t ListID = 0;
  int64_t Seq = 0;
  std::string Title;
  std::string Prompt;
  std::string State;
  std::optional<int64_t> ChildListID;  // sent as null when absent
  int64_t CreatedAt = 0;

  nlohmann::ordered_json ToJSON() const;
};

// One item to create with a new list.
struct TodoItemSpec {
  std::string Title;
  std::string Prompt;
};

Result<TodoList> CreateTodoList(DB& db, const Context& ctx, std::string_view title);
// The list and its items numbered 1, 2, 3 ... in one transaction: all or nothing.
Result<TodoList> CreateTodoListWithItems(DB& db, const Context& ctx, std::string_view title,
                                         const std::vector<TodoItemSpec>& items);
Result<TodoList> RenameTodoList(DB& db, const Context& ctx, int64_t id, std::string_view title);
// Refused with ErrTodoListReferenced while an item points to the list; removes its items.
Status DeleteTodoList(DB& db, const Context& ctx, int64_t id);
// ErrNotFound itself when no list matches.
Result<TodoList> GetTodoList(DB& db, const Context& ctx, int64_t id);
// The trimmed title compared without regard to ASCII case.
Result<TodoList> TodoListByTitle(DB& db, const Context& ctx, std::string_view title);
// Every list with its item counts, newest first.
Result<std::vector<TodoListCount>> TodoLists(DB& db, const Context& ctx);
// Appends an item numbered one past the list's greatest.
Result<TodoItem> AddTodoItem(DB& db, const Context& ctx, int64_t list_id, std::string_view title,
                             std::string_view prompt, std::optional<int64_t> child_list_id);
// Sets each given field and keeps each absent one; returns the item as read again.
Result<TodoItem> UpdateTodoItem(DB& db, const Context& ctx, int64_t id, const std::optional<std::string>& title,
                                const std::optional<std::string>& prompt, const std::optional<std::string>& state);
// Sets or (absent) clears the item's child list, keeping the nesting rule.
Status SetItemChildList(DB& db, const Context& ctx, int64_t item_id, std::optional<int64_t> child_list_id);
// The item's child list, if any, stays.
Status DeleteTodoItem(DB& db, const Context& ctx, int64_t id);
// ErrNotFound itself when no item has id.
Result<TodoItem> GetTodoItem(DB& db, const Context& ctx, int64_t id);
// By number; an unknown list gives an empty list.
Result<std::vector<TodoItem>> TodoItems(DB& db, const Context& ctx, int64_t list_id);
// The open item with the lowest number; ErrNotFound itself when none.
Result<TodoItem> NextOpenItem(DB& db, const Context& ctx, int64_t list_id);

}  // namespace kiv::db
