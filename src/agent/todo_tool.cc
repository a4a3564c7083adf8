// The todo tool: a session breaks work into a titled list of items in the server's store, hands
// single items out by id and works through a list. The store keeps the rules (titles, nesting,
// uniqueness); this file is the verbs and their texts.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "agent/service.h"
#include "agent/tool_pipeline.h"
#include "base/format.h"
#include "db/core/db.h"

namespace kiv::agent {
namespace {

constexpr const char* kTodoVerbs = "create, edit, read, next, list";
constexpr const char* kTodoEditOps = "rename, add-item, update-item, remove-item, attach-child, detach-child";

struct todoArgs {
  std::string Verb;
  std::string List;
  std::string Title;
  TextRecords Items{{"title", "prompt"}, {}};
  std::optional<int64_t> Item;
  std::string Op;
  std::optional<std::string> ItemTitle;
  std::optional<std::string> ItemPrompt;
  std::optional<std::string> State;
  std::string ChildList;
};

Result<std::string> todoCreate(Service& s, const Context& ctx, const todoArgs& a) {
  if (a.Items.rows.empty()) {
    return Fail(Error(
        "todo create: an item list is required — a list created without items is not a breakdown"));
  }
  std::vector<db::TodoItemSpec> specs;
  specs.reserve(a.Items.rows.size());
  for (const auto& row : a.Items.rows) specs.push_back({.Title = row[0], .Prompt = row[1]});
  auto list = db::CreateTodoListWithItems(s.DB, ctx, a.Title, specs);
  if (!list) return Fail(list.error());
  auto items = db::TodoItems(s.DB, ctx, list->ID);
  if (!items) return Fail(Wrap(fmt::format("create todo list {}", Quote(list->Title)), items.error()));
  std::string out = fmt::format("created todo list {} with {} item(s):", Quote(list->Title), items->size());
  for (const auto& it : *items) out += fmt::format("\n  item {} (seq {}): {}", it.ID, it.Seq, it.Title);
  out += fmt::format(
      "\nreference the list by its title in prose; hand an item out as: read item <id> of list {} with the todo "
      "tool",
      Quote(list->Title));
  return out;
}

Result<std::string> todoEdit(Service& s, const Context& ctx, const todoArgs& a) {
  if (a.Op.empty()) return Fail(Errorf("todo edit: missing op — one of {}", kTodoEditOps));
  if (a.Op == "rename") {
    if (a.List.empty() || a.Title.empty()) {
      return Fail(Error("todo edit rename: pass the list's current title and the new title"));
    }
    auto list = todoResolveList(s, ctx, a.List);
    if (!list) return Fail(list.error());
    auto renamed = db::RenameTodoList(s.DB, ctx, list->ID, a.Title);
    if (!renamed) return Fail(renamed.error());
    return fmt::format("renamed todo list {} to {}", renamed->ID, Quote(renamed->Title));
  }
  if (a.Op == "add-item") {
    if (a.List.empty()) return Fail(Error("todo edit add-item: pass the list title"));
    auto list = todoResolveList(s, ctx, a.List);
    if (!list) return Fail(list.error());
    std::optional<int64_t> child;
    if (!a.ChildList.empty()) {
      auto c = todoResolveList(s, ctx, a.ChildList);
      if (!c) return Fail(c.error());
      child = c->ID;
    }
    auto item = db::AddTodoItem(s.DB, ctx, list->ID, a.ItemTitle.value_or(""), a.ItemPrompt.value_or(""), child);
    if (!item) return Fail(item.error());
    std::string out =
        fmt::format("added item {} (seq {}) to todo list {}: {}", item->ID, item->Seq, Quote(list->Title), item->Title);
    if (child) out += fmt::format(" — references child list {}", *child);
    return out;
  }
  if (a.Op == "update-item") {
    if (!a.Item) return Fail(Error("todo edit update-item: pass the item id"));
    auto item = db::UpdateTodoItem(s.DB, ctx, *a.Item, a.ItemTitle, a.ItemPrompt, a.State);
    if (!item) return Fail(item.error());
    return fmt::format("updated item {} (list {}): {} — {}", item->ID, item->ListID, item->Title, item->State);
  }
  if (a.Op == "remove-item") {
    if (!a.Item) return Fail(Error("todo edit remove-item: pass the item id"));
    if (auto st = db::DeleteTodoItem(s.DB, ctx, *a.Item); !st) return Fail(st.error());
    return fmt::format("removed item {}", *a.Item);
  }
  if (a.Op == "attach-child") {
    if (!a.Item || a.ChildList.empty()) {
      return Fail(Error("todo edit attach-child: pass the item id and the child list's title"));
    }
    auto child = todoResolveList(s, ctx, a.ChildList);
    if (!child) return Fail(child.error());
    if (auto st = db::SetItemChildList(s.DB, ctx, *a.Item, child->ID); !st) return Fail(st.error());
    return fmt::format("item {} now references child list {} {}", *a.Item, child->ID, Quote(child->Title));
  }
  if (a.Op == "detach-child") {
    if (!a.Item) return Fail(Error("todo edit detach-child: pass the item id"));
    if (auto st = db::SetItemChildList(s.DB, ctx, *a.Item, std::nullopt); !st) return Fail(st.error());
    return fmt::format("item {} no longer references a child list", *a.Item);
  }
  return Fail(Errorf("todo edit: unknown op {} — one of {}", Quote(a.Op), kTodoEditOps));
}

Result<std::string> todoReadList(Service& s, const Context& ctx, const db::TodoList& list) {
  auto items = db::TodoItems(s.DB, ctx, list.ID);
  if (!items) return Fail(items.error());
  if (items->empty()) return fmt::format("todo list {} has no items", Quote(list.Title));
  std::map<int64_t, std::string> child_titles;  // each child list read once per answer
  std::string lines;
  int64_t open = 0;
  for (const auto& it : *items) {
    lines += fmt::format("\n  item {} (seq {}, {}): {}", it.ID, it.Seq, it.State, it.Title);
    if (it.ChildListID) {
      auto found = child_titles.find(*it.ChildListID);
      if (found == child_titles.end()) {
        auto child = db::GetTodoList(s.DB, ctx, *it.ChildListID);
        if (!child) {
          return Fail(Wrap(fmt::format("read todo list {}: resolving child list {}", Quote(list.Title),
                                       *it.ChildListID),
                           child.error()));
        }
        found = child_titles.emplace(*it.ChildListID, child->Title).first;
      }
      lines += fmt::format(" — child list {} {}", *it.ChildListID, Quote(found->second));
    }
    if (it.State == "open") ++open;
  }
  return fmt::format("todo list {} — {} open of {} item(s):{}", Quote(list.Title), open, items->size(), lines);
}

Result<std::string> todoRead(Service& s, const Context& ctx, const todoArgs& a) {
  if (a.List.empty()) {
    return Fail(Error("todo read: pass the list title (with an item id: that item's prompt; without: the list in full)"));
  }
  auto list = todoResolveList(s, ctx, a.List);
  if (!list) return Fail(list.error());
  if (!a.Item) return todoReadList(s, ctx, *list);
  auto item = db::GetTodoItem(s.DB, ctx, *a.Item);
  if (!item) {
    if (Is(item.error(), db::ErrNotFound)) return Fail(Errorf("no todo item {}", *a.Item));
    return Fail(item.error());
  }
  if (item->ListID != list->ID) {
    return Fail(Errorf("item {} is not in todo list {} (it is in list {})", item->ID, Quote(list->Title), item->ListID));
  }
  return item->Prompt;
}

Result<std::string> todoNext(Service& s, const Context& ctx, const todoArgs& a) {
  if (a.List.empty()) return Fail(Error("todo next: pass the list title"));
  auto list = todoResolveList(s, ctx, a.List);
  if (!list) return Fail(list.error());
  auto item = db::NextOpenItem(s.DB, ctx, list->ID);
  if (!item) {
    if (Is(item.error(), db::ErrNotFound)) {
      return fmt::format("todo list {} has no open item: every item is done", Quote(list->Title));
    }
    return Fail(item.error());
  }
  return item->Prompt;
}

Result<std::string> todoListAll(Service& s, const Context& ctx) {
  auto lists = db::TodoLists(s.DB, ctx);
  if (!lists) return Fail(lists.error());
  if (lists->empty()) return std::string("no todo lists yet");
  std::sort(lists->begin(), lists->end(), [](const auto& x, const auto& y) { return x.ID > y.ID; });
  std::string out = "todo lists, newest first:";
  for (const auto& l : *lists) out += fmt::format("\n  {} — {} open of {} item(s)", Quote(l.Title), l.Open, l.Items);
  return out;
}

}  // namespace

Result<db::TodoList> todoResolveList(Service& s, const Context& ctx, const std::string& title) {
  auto list = db::TodoListByTitle(s.DB, ctx, title);
  if (!list && Is(list.error(), db::ErrNotFound)) return Fail(Errorf("no todo list named {}", Quote(title)));
  return list;
}

Result<std::string> todoTool(Service& s, const Context& ctx, int64_t /*session_id*/, ToolRunner* /*runner*/,
                             const std::string& args) {
  todoArgs a;
  if (auto st = decodeToolArgs("todo", args,
                               {{"verb", &a.Verb},
                                {"list", &a.List},
                                {"title", &a.Title},
                                {"items", &a.Items},
                                {"item", &a.Item},
                                {"op", &a.Op},
                                {"item_title", &a.ItemTitle},
                                {"item_prompt", &a.ItemPrompt},
                                {"state", &a.State},
                                {"child_list", &a.ChildList}});
      !st) {
    return Fail(st.error());
  }
  if (a.Verb.empty()) return Fail(Errorf("todo: missing verb — one of {}", kTodoVerbs));
  if (a.Verb == "create") return todoCreate(s, ctx, a);
  if (a.Verb == "edit") return todoEdit(s, ctx, a);
  if (a.Verb == "read") return todoRead(s, ctx, a);
  if (a.Verb == "next") return todoNext(s, ctx, a);
  if (a.Verb == "list") return todoListAll(s, ctx);
  return Fail(Errorf("todo: unknown verb {} — one of {}", Quote(a.Verb), kTodoVerbs));
}

}  // namespace kiv::agent
