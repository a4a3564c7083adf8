#include "db/work/todos.h"

#include <fmt/core.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "db/core/db.h"

namespace kiv::db {

namespace {

// The column order must match the targets in scanTodoItem, which reads by position. The trailing
// space lets callers append their WHERE clause directly.
constexpr std::string_view kItemSelect =
    "SELECT id, list_id, seq, title, prompt, state, child_list_id, created_at FROM todo_items ";

// scanTodoItem: a NULL child list id reads as absent.
Status scanTodoItem(RowScanner& row, TodoItem& it) {
  return row.Scan({&it.ID, &it.ListID, &it.Seq, &it.Title, &it.Prompt, &it.State, &it.ChildListID, &it.CreatedAt});
}

Result<std::string> todoListTitle(std::string_view title) {
  std::string t(TrimSpace(title));
  if (t.empty()) return Fail(Error("todo list title must not be empty"));
  return t;
}

// kind only names the field in the error text; the same rule serves title and prompt.
Result<std::string> todoItemText(std::string_view kind, std::string_view value) {
  std::string t(TrimSpace(value));
  if (t.empty()) return Fail(fmt::format("todo item {} must not be empty", kind));
  return t;
}

bool isUniqueViolation(const Error& err) { return IsUniqueViolation(err); }

// The duplicate-title refusal, quoting the title as stored so the user sees the list that holds
// it. Runs on the handle: the caller must hold no open transaction.
Error todoListExistsError(DB& db, const Context& ctx, std::string_view title) {
  std::string shown(title);
  // If the look-up fails, for instance because the list was deleted meanwhile, the title as
  // requested is quoted instead. When "Home" is stored and "HOME" is requested, the message shows
  // "Home".
  if (auto l = TodoListByTitle(db, ctx, title)) shown = l->Title;
  return WrapText(fmt::format("{}: {}", ErrTodoListExists.text(), Quote(shown)), Error(ErrTodoListExists));
}

Status todoInsertItem(Executor& ex, const Context& ctx, int64_t list_id, int64_t seq, std::string_view title,
                      std::string_view prompt, std::optional<int64_t> child, int64_t created_at, int64_t* id) {
  auto r = ex.Exec(ctx,
                   "INSERT INTO todo_items (list_id, seq, title, prompt, state, child_list_id, created_at) "
                   "VALUES (?, ?, ?, ?, 'open', ?, ?)",
                   list_id, seq, title, prompt, child, created_at);
  if (!r) return Fail(r.error());
  if (id != nullptr) *id = r->last_insert_id;
  return Ok();
}

// Whether a query of one count finds more than zero.
Result<bool> Any(Executor& ex, const Context& ctx, std::string_view sql, int64_t arg) {
  // The statement must return one integer in one row. COUNT(*) does so even when nothing matches,
  // so zero matches give false, not ErrNoRows.
  int64_t n = 0;
  if (auto st = ex.QueryRow(ctx, sql, arg).Scan({&n}); !st) return Fail(st.error());
  return n > 0;
}

// The one-level nesting rule for an item of list_id pointing to child.
Status todoCheckChildRef(Executor& ex, const Context& ctx, int64_t list_id, std::optional<int64_t> child) {
  // Without a child there is no nesting to check, so clearing a reference passes without a query.
  if (!child) return Ok();
  const int64_t c = *child;
  if (c == list_id) {
    return Fail(
        WrapText(fmt::format("todo item of list {}: a list is not its own child: {}", list_id, ErrTodoDepth.text()),
                 Error(ErrTodoDepth)));
  }
  auto exists = Any(ex, ctx, "SELECT COUNT(*) FROM todo_lists WHERE id = ?", c);
  if (!exists) return Fail(Wrap(fmt::format("check child list {}", c), exists.error()));
  if (!*exists) return Fail(Wrap(fmt::format("child todo list {}", c), Error(ErrNotFound)));
  // Looks downwards: if list 2 already has an item pointing to list 3, letting list 1 point to
  // list 2 would make the chain 1, 2, 3.
  auto grandchild = Any(ex, ctx, "SELECT COUNT(*) FROM todo_items WHERE list_id = ? AND child_list_id IS NOT NULL", c);
  if (!grandchild) return Fail(Wrap(fmt::format("check child list {} for a grandchild", c), grandchild.error()));
  if (*grandchild) {
    return Fail(
        WrapText(fmt::format("child todo list {} already has an item with a child list: {}", c, ErrTodoDepth.text()),
                 Error(ErrTodoDepth)));
  }
  // Looks upwards for the same chain built in the other order: if list 1 points to list 2, an item
  // of list 2 may not point to list 3. Both directions are needed because either link can be added
  // last. Several items may share one child list, as nothing here refuses that.
  auto parent = Any(ex, ctx, "SELECT COUNT(*) FROM todo_items WHERE child_list_id = ?", list_id);
  if (!parent) return Fail(Wrap(fmt::format("check list {} for a parent", list_id), parent.error()));
  if (*parent) {
    return Fail(WrapText(fmt::format("list {} is already a child list: {}", list_id, ErrTodoDepth.text()),
                         Error(ErrTodoDepth)));
  }
  return Ok();
}

}  // namespace

// An exact comparison: "Open" or " done" is not a valid state.
bool ValidTodoState(std::string_view state) { return std::ranges::find(todoStates, state) != todoStates.end(); }

nlohmann::ordered_json TodoList::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  j["title"] = Title;
  j["created_at"] = CreatedAt;
  return j;
}

nlohmann::ordered_json TodoListCount::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  j["title"] = Title;
  j["created_at"] = CreatedAt;
  j["items"] = Items;
  j["open"] = Open;
  return j;
}

nlohmann::ordered_json TodoItem::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  j["list_id"] = ListID;
  j["seq"] = Seq;
  j["title"] = Title;
  j["prompt"] = Prompt;
  j["state"] = State;
  // Both arms are wrapped in the JSON type because the conditional operator needs a common type;
  // the key is present either way.
  j["child_list_id"] = ChildListID ? nlohmann::ordered_json(*ChildListID) : nlohmann::ordered_json(nullptr);
  j["created_at"] = CreatedAt;
  return j;
}

Result<TodoList> CreateTodoList(DB& db, const Context& ctx, std::string_view title) {
  auto t = todoListTitle(title);
  if (!t) return Fail(t.error());
  // Taken once, so the returned list carries the stored time without being read back.
  const int64_t now = NowMs();
  auto r = db.Exec(ctx, "INSERT INTO todo_lists (title, created_at) VALUES (?, ?)", *t, now);
  if (!r) {
    if (isUniqueViolation(r.error())) return Fail(todoListExistsError(db, ctx, *t));
    return Fail(Wrap(fmt::format("create todo list {}", Quote(*t)), r.error()));
  }
  return TodoList{r->last_insert_id, *t, now};
}

Result<TodoList> CreateTodoListWithItems(DB& db, const Context& ctx, std::string_view title,
                                         const std::vector<TodoItemSpec>& items) {
  auto t = todoListTitle(title);
  if (!t) return Fail(t.error());
  const std::string op = fmt::format("create todo list {} with items", Quote(*t));
  auto tx = db.Begin(ctx, DB::TxMode::kImmediate);
  if (!tx) return Fail(Wrap(op, tx.error()));
  // The list and its items share this one creation time.
  const int64_t now = NowMs();
  auto r = (*tx)->Exec(ctx, "INSERT INTO todo_lists (title, created_at) VALUES (?, ?)", *t, now);
  if (!r) {
    if (isUniqueViolation(r.error())) {
      // The look-up runs on the handle, which the open transaction would hold.
      (void)(*tx)->Rollback();
      return Fail(todoListExistsError(db, ctx, *t));
    }
    return Fail(Wrap(op, r.error()));
  }
  const int64_t list_id = r->last_insert_id;
  for (size_t i = 0; i < items.size(); ++i) {
    // The position counted from 1 is both the stored seq and the number in errors: a blank prompt
    // in the second of three items reports item 2, and neither the list nor item 1 is kept.
    const int64_t n = static_cast<int64_t>(i) + 1;
    auto item_err = [&](const Error& e) { return Wrap(fmt::format("create todo list {}, item {}", Quote(*t), n), e); };
    auto it_title = todoItemText("title", items[i].Title);
    if (!it_title) return Fail(item_err(it_title.error()));
    auto it_prompt = todoItemText("prompt", items[i].Prompt);
    if (!it_prompt) return Fail(item_err(it_prompt.error()));
    // Items created here have no child list, so the nesting check is not needed, and their new ids
    // are not asked for.
    if (auto st = todoInsertItem(**tx, ctx, list_id, n, *it_title, *it_prompt, std::nullopt, now, nullptr); !st) {
      return Fail(item_err(st.error()));
    }
  }
  if (auto st = (*tx)->Commit(); !st) return Fail(Wrap(op, st.error()));
  return TodoList{list_id, *t, now};
}

// Changing only the case of a list's own title, "home" to "Home", is no conflict, since the row
// does not collide with itself.
Result<TodoList> RenameTodoList(DB& db, const Context& ctx, int64_t id, std::string_view title) {
  auto t = todoListTitle(title);
  if (!t) return Fail(t.error());
  const std::string op = fmt::format("rename todo list {}", id);
  auto r = db.Exec(ctx, "UPDATE todo_lists SET title = ? WHERE id = ?", *t, id);
  if (!r) {
    if (isUniqueViolation(r.error())) return Fail(todoListExistsError(db, ctx, *t));
    return Fail(Wrap(op, r.error()));
  }
  // The count covers rows matched, not rows changed, so renaming a list to its present title still
  // succeeds and zero means the id is unknown.
  if (r->rows_affected == 0) return Fail(Wrap(op, Error(ErrNotFound)));
  // Read back to supply created_at. This is a separate statement, so a deletion in between gives
  // ErrNotFound although the rename was stored.
  return GetTodoList(db, ctx, id);
}

Status DeleteTodoList(DB& db, const Context& ctx, int64_t id) {
  const std::string op = fmt::format("delete todo list {}", id);
  auto tx = db.Begin(ctx, DB::TxMode::kImmediate);
  if (!tx) return Fail(Wrap(op, tx.error()));
  // Checked inside the transaction, so no other writer can point an item at this list between the
  // check and the deletes.
  auto referenced = Any(**tx, ctx, "SELECT COUNT(*) FROM todo_items WHERE child_list_id = ?", id);
  if (!referenced) return Fail(Wrap(op + ": check references", referenced.error()));
  if (*referenced) return Fail(Wrap(op, Error(ErrTodoListReferenced)));
  // Only this list's own items go; the child lists they point to stay as ordinary lists.
  if (auto r = (*tx)->Exec(ctx, "DELETE FROM todo_items WHERE list_id = ?", id); !r) {
    return Fail(Wrap(op + ": its items", r.error()));
  }
  auto r = (*tx)->Exec(ctx, "DELETE FROM todo_lists WHERE id = ?", id);
  if (!r) return Fail(Wrap(op, r.error()));
  if (r->rows_affected == 0) return Fail(Wrap(op, Error(ErrNotFound)));  // the rollback keeps the items
  return (*tx)->Commit();
}

Result<TodoList> GetTodoList(DB& db, const Context& ctx, int64_t id) {
  TodoList l;
  auto st = db.QueryRow(ctx, "SELECT id, title, created_at FROM todo_lists WHERE id = ?", id)
                .Scan({&l.ID, &l.Title, &l.CreatedAt});
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(Wrap(fmt::format("get todo list {}", id), st.error()));
  }
  return l;
}

// NOCASE folds ASCII letters only: "HOME" finds "Home", but "É" does not find "é".
Result<TodoList> TodoListByTitle(DB& db, const Context& ctx, std::string_view title) {
  const std::string t(TrimSpace(title));
  TodoList l;
  auto st = db.QueryRow(ctx, "SELECT id, title, created_at FROM todo_lists WHERE title = ? COLLATE NOCASE", t)
                .Scan({&l.ID, &l.Title, &l.CreatedAt});
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(Wrap(fmt::format("get todo list by title {}", Quote(t)), st.error()));
  }
  return l;
}

Result<std::vector<TodoListCount>> TodoLists(DB& db, const Context& ctx) {
  // The left join keeps lists without items as one row of NULL item columns. COUNT(i.id) skips
  // that NULL and gives 0, where COUNT(*) would give 1. A list with three items, one of them done,
  // gives Items 3 and Open 2. Newest first here means highest id first.
  auto rows = db.Query(ctx,
                       "SELECT l.id, l.title, l.created_at, COUNT(i.id), "
                       "COALESCE(SUM(CASE WHEN i.state = 'open' THEN 1 ELSE 0 END), 0) "
                       "FROM todo_lists l LEFT JOIN todo_items i ON i.list_id = l.id GROUP BY l.id ORDER BY l.id DESC");
  if (!rows) return Fail(Wrap("list todo lists", rows.error()));
  std::vector<TodoListCount> out;
  while (rows->Next()) {
    TodoListCount c;
    if (auto st = rows->Scan({&c.ID, &c.Title, &c.CreatedAt, &c.Items, &c.Open}); !st) {
      return Fail(Wrap("list todo lists", st.error()));
    }
    out.push_back(std::move(c));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<TodoItem> AddTodoItem(DB& db, const Context& ctx, int64_t list_id, std::string_view title,
                             std::string_view prompt, std::optional<int64_t> child_list_id) {
  auto t = todoItemText("title", title);
  if (!t) return Fail(t.error());
  auto p = todoItemText("prompt", prompt);
  if (!p) return Fail(p.error());
  const std::string op = fmt::format("add todo item to list {}", list_id);
  auto tx = db.Begin(ctx, DB::TxMode::kImmediate);
  if (!tx) return Fail(Wrap(op, tx.error()));
  // An empty list gives 0, so its first item gets 1. With items 1, 2 and 5 the next is 6; had 5
  // been deleted before, it would be 3. Reading the maximum and inserting in one immediate
  // transaction keeps two callers from taking the same number.
  int64_t top = 0;
  if (auto st =
          (*tx)->QueryRow(ctx, "SELECT COALESCE(MAX(seq), 0) FROM todo_items WHERE list_id = ?", list_id).Scan({&top});
      !st) {
    return Fail(Wrap(op, st.error()));
  }
  // The maximum above is 0 for an unknown list as well as an empty one, so existence needs its own
  // query.
  auto exists = Any(**tx, ctx, "SELECT COUNT(*) FROM todo_lists WHERE id = ?", list_id);
  if (!exists) return Fail(Wrap(op, exists.error()));
  if (!*exists) return Fail(Wrap(op, Error(ErrNotFound)));
  if (auto st = todoCheckChildRef(**tx, ctx, list_id, child_list_id); !st) return Fail(st.error());
  TodoItem it{0, list_id, top + 1, *t, *p, "open", child_list_id, NowMs()};
  if (auto st = todoInsertItem(**tx, ctx, list_id, it.Seq, it.Title, it.Prompt, child_list_id, it.CreatedAt, &it.ID);
      !st) {
    return Fail(Wrap(op, st.error()));
  }
  if (auto st = (*tx)->Commit(); !st) return Fail(Wrap(op, st.error()));
  return it;
}

// The given values are checked before the update, so a bad state or a blank prompt leaves the
// whole item as it was. Text is trimmed, but state is not.
Result<TodoItem> UpdateTodoItem(DB& db, const Context& ctx, int64_t id, const std::optional<std::string>& title,
                                const std::optional<std::string>& prompt, const std::optional<std::string>& state) {
  if (state && !ValidTodoState(*state)) {
    return Fail(fmt::format("todo item state {} (states: {}, {})", Quote(*state), todoStates[0], todoStates[1]));
  }
  // A field left absent binds as NULL, and COALESCE then keeps the stored value: passing only
  // state "done" leaves title and prompt untouched.
  std::optional<std::string> t, p;
  if (title) {
    auto v = todoItemText("title", *title);
    if (!v) return Fail(v.error());
    t = *v;
  }
  if (prompt) {
    auto v = todoItemText("prompt", *prompt);
    if (!v) return Fail(v.error());
    p = *v;
  }
  const std::string op = fmt::format("update todo item {}", id);
  auto r = db.Exec(ctx,
                   "UPDATE todo_items SET title = COALESCE(?, title), prompt = COALESCE(?, prompt), "
                   "state = COALESCE(?, state) WHERE id = ?",
                   t, p, state, id);
  if (!r) return Fail(Wrap(op, r.error()));
  // With no field given the update still matches the row, so the item comes back unchanged; zero
  // rows means an unknown id.
  if (r->rows_affected == 0) return Fail(Wrap(op, Error(ErrNotFound)));
  return GetTodoItem(db, ctx, id);
}

Status SetItemChildList(DB& db, const Context& ctx, int64_t item_id, std::optional<int64_t> child_list_id) {
  const std::string op = fmt::format("set todo item {} child list", item_id);
  auto tx = db.Begin(ctx, DB::TxMode::kImmediate);
  if (!tx) return Fail(Wrap(op, tx.error()));
  // The nesting rule depends on the list that owns the item, so that list is read first, in the
  // same transaction as the check and the write.
  int64_t list_id = 0;
  if (auto st = (*tx)->QueryRow(ctx, "SELECT list_id FROM todo_items WHERE id = ?", item_id).Scan({&list_id}); !st) {
    if (Is(st.error(), ErrNoRows)) return Fail(Wrap(op, Error(ErrNotFound)));
    return Fail(Wrap(op, st.error()));
  }
  // The child the item has now plays no part: replacing list 4 with list 5 checks list 5 and the
  // owning list only.
  if (auto st = todoCheckChildRef(**tx, ctx, list_id, child_list_id); !st) return Fail(st.error());
  // An absent child is written as NULL, which clears the reference. The row count needs no check,
  // because the item was found earlier in this transaction.
  if (auto r = (*tx)->Exec(ctx, "UPDATE todo_items SET child_list_id = ? WHERE id = ?", child_list_id, item_id); !r) {
    return Fail(Wrap(op, r.error()));
  }
  return (*tx)->Commit();
}

// The remaining items keep their numbers, so deleting 2 of 1, 2, 3 leaves a gap that readers
// ordering by seq pass over.
Status DeleteTodoItem(DB& db, const Context& ctx, int64_t id) {
  const std::string op = fmt::format("delete todo item {}", id);
  auto r = db.Exec(ctx, "DELETE FROM todo_items WHERE id = ?", id);
  if (!r) return Fail(Wrap(op, r.error()));
  if (r->rows_affected == 0) return Fail(Wrap(op, Error(ErrNotFound)));
  return Ok();
}

Result<TodoItem> GetTodoItem(DB& db, const Context& ctx, int64_t id) {
  TodoItem it;
  // Held in a named variable because scanTodoItem takes the row by non-const reference.
  auto row = db.QueryRow(ctx, std::string(kItemSelect) + "WHERE id = ?", id);
  if (auto st = scanTodoItem(row, it); !st) {
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(Wrap(fmt::format("get todo item {}", id), st.error()));
  }
  return it;
}

Result<std::vector<TodoItem>> TodoItems(DB& db, const Context& ctx, int64_t list_id) {
  const std::string op = fmt::format("list todo items of list {}", list_id);
  auto rows = db.Query(ctx, std::string(kItemSelect) + "WHERE list_id = ? ORDER BY seq", list_id);
  if (!rows) return Fail(Wrap(op, rows.error()));
  std::vector<TodoItem> out;
  while (rows->Next()) {
    TodoItem it;
    if (auto st = scanTodoItem(*rows, it); !st) return Fail(Wrap(op, st.error()));
    out.push_back(std::move(it));
  }
  // Tells a completed read from one that failed midway, which would otherwise return a shortened
  // list.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// Reads without claiming: repeated calls return the same item until it is marked done or deleted.
// With 1 done and 2 and 3 open it gives 2. An item's child list is not followed; the caller gets
// its id in ChildListID.
Result<TodoItem> NextOpenItem(DB& db, const Context& ctx, int64_t list_id) {
  TodoItem it;
  auto row =
      db.QueryRow(ctx, std::string(kItemSelect) + "WHERE list_id = ? AND state = 'open' ORDER BY seq LIMIT 1", list_id);
  if (auto st = scanTodoItem(row, it); !st) {
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(Wrap(fmt::format("next open todo item of list {}", list_id), st.error()));
  }
  return it;
}

}  // namespace kiv::db
