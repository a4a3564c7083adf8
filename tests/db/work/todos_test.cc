#include "db/work/todos.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/core/db.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

// Drops the value type, so that calls returning lists and calls returning items fit into one case
// table.
template <class T>
std::optional<Error> ErrOf(const Result<T>& r) {
  // A call that wrongly succeeds becomes nullopt, which the table loop reports under the case's
  // name.
  if (r) return std::nullopt;
  return r.error();
}

// The helpers use EXPECT_TRUE because gtest's ASSERT macros return without a value and so do not
// compile in a function that returns one. A failed call is reported, and the test goes on with an
// empty record.
class TodosTest : public testing::StoreTest {
 protected:
  TodoList MustList(const std::string& title) {
    auto r = CreateTodoList(*db_, ctx_, title);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : TodoList{};
  }
  // The prompt is derived from the title, so item "a" gets the prompt "do a"; later checks rely on
  // that text.
  TodoItem MustItem(int64_t list, const std::string& title, std::optional<int64_t> child = std::nullopt) {
    auto r = AddTodoItem(*db_, ctx_, list, title, "do " + title, child);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : TodoItem{};
  }
  std::vector<int64_t> Seqs(int64_t list) {
    auto items = TodoItems(*db_, ctx_, list);
    EXPECT_TRUE(items) << items.error().message();
    std::vector<int64_t> out;
    if (items) {
      for (const auto& it : *items) out.push_back(it.Seq);
    }
    return out;
  }
};

TEST_F(TodosTest, TitlesAreTrimmedAndChecked) {
  TodoList l = MustList("  Groceries \n");
  EXPECT_EQ(l.Title, "Groceries");
  // Reading the list back shows that the trimmed title was stored, not just placed in the returned
  // record.
  EXPECT_EQ(GetTodoList(*db_, ctx_, l.ID)->Title, "Groceries");

  struct Case {
    const char* name;
    std::optional<Error> err;
    std::string want;
  };
  // Must be counted before the table below is built, because the calls under test run while the
  // table is initialised.
  const int64_t before = Count("SELECT COUNT(*) FROM todo_lists");
  // The update cases name item 1 although no item exists: getting the text error instead of "not
  // found" shows that arguments are checked before the row is looked up. "update state" passes a
  // blank title and a bad state together, and the state error wins.
  const std::vector<Case> cases = {
      {"create", ErrOf(CreateTodoList(*db_, ctx_, "   ")), "todo list title must not be empty"},
      {"with items", ErrOf(CreateTodoListWithItems(*db_, ctx_, "\t", {})), "todo list title must not be empty"},
      {"rename", ErrOf(RenameTodoList(*db_, ctx_, l.ID, " ")), "todo list title must not be empty"},
      {"item title", ErrOf(AddTodoItem(*db_, ctx_, l.ID, " ", "p", std::nullopt)), "todo item title must not be empty"},
      {"item prompt", ErrOf(AddTodoItem(*db_, ctx_, l.ID, "t", "  ", std::nullopt)),
       "todo item prompt must not be empty"},
      {"update title", ErrOf(UpdateTodoItem(*db_, ctx_, 1, " ", std::nullopt, std::nullopt)),
       "todo item title must not be empty"},
      {"update prompt", ErrOf(UpdateTodoItem(*db_, ctx_, 1, std::nullopt, "", std::nullopt)),
       "todo item prompt must not be empty"},
      {"update state", ErrOf(UpdateTodoItem(*db_, ctx_, 1, " ", std::nullopt, "Done")),
       "todo item state \"Done\" (states: open, done)"},
  };
  // The assertion is fatal because the next line dereferences the error.
  for (const auto& tc : cases) {
    ASSERT_TRUE(tc.err.has_value()) << tc.name;
    EXPECT_EQ(tc.err->message(), tc.want) << tc.name;
  }
  // Unchanged counts prove that no refused call left a row behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM todo_lists"), before);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM todo_items"), 0);
}

TEST_F(TodosTest, TitlesUniqueWithoutCase) {
  TodoList g = MustList("groceries");
  TodoList other = MustList("Chores");
  auto dup = CreateTodoList(*db_, ctx_, "Groceries");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), ErrTodoListExists));
  // The message quotes the title as stored, "groceries", and not the spelling the caller asked
  // for.
  EXPECT_EQ(dup.error().message(), "todo list already exists: \"groceries\"");

  auto dup_items = CreateTodoListWithItems(*db_, ctx_, "GROCERIES", {{"a", "b"}});
  ASSERT_FALSE(dup_items);
  EXPECT_EQ(dup_items.error().message(), "todo list already exists: \"groceries\"");

  auto rename = RenameTodoList(*db_, ctx_, other.ID, "GroCeries");
  ASSERT_FALSE(rename);
  EXPECT_TRUE(Is(rename.error(), ErrTodoListExists));
  EXPECT_EQ(rename.error().message(), "todo list already exists: \"groceries\"");

  // A list does not clash with itself, so changing just the case of its own title is allowed.
  auto own = RenameTodoList(*db_, ctx_, g.ID, "Groceries");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->Title, "Groceries");
  // Lookup by title trims and folds case in the same way as creation.
  EXPECT_EQ(TodoListByTitle(*db_, ctx_, "  GROCERIES ")->ID, g.ID);

  // Only ASCII letters fold: these differ.
  EXPECT_TRUE(CreateTodoList(*db_, ctx_, "ÉTÉ"));
  // É and é lie outside ASCII, so this title is a new one even though the list above differs from
  // it by case alone.
  EXPECT_TRUE(CreateTodoList(*db_, ctx_, "été"));

  // A failed write names the operation and the ID, while the plain lookups below return a bare
  // "not found".
  auto missing = RenameTodoList(*db_, ctx_, 999, "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().message(), "rename todo list 999: not found");
  auto by_title = TodoListByTitle(*db_, ctx_, "nothing");
  ASSERT_FALSE(by_title);
  EXPECT_EQ(by_title.error().message(), "not found");
  EXPECT_EQ(GetTodoList(*db_, ctx_, 999).error().message(), "not found");
}

TEST_F(TodosTest, NumbersAreNeverReusedBelowTheTop) {
  TodoList l = MustList("l");
  MustItem(l.ID, "a");
  MustItem(l.ID, "b");
  TodoItem third = MustItem(l.ID, "c");
  MustItem(l.ID, "d");
  // Removes number 3 while 4 still exists. The next item gets 5, one above the highest number
  // left, and the gap at 3 stays open.
  ASSERT_TRUE(DeleteTodoItem(*db_, ctx_, third.ID));
  TodoItem next = MustItem(l.ID, "e");
  EXPECT_EQ(next.Seq, 5);
  EXPECT_EQ(Seqs(l.ID), (std::vector<int64_t>{1, 2, 4, 5}));
  EXPECT_EQ(next.State, "open");
  EXPECT_EQ(next.Prompt, "do e");
  EXPECT_FALSE(next.ChildListID.has_value());

  auto missing = AddTodoItem(*db_, ctx_, 999, "t", "p", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().message(), "add todo item to list 999: not found");
  // Deleting the same item twice is an error, not a silent success.
  auto del = DeleteTodoItem(*db_, ctx_, third.ID);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), fmt::format("delete todo item {}: not found", third.ID));
}

TEST_F(TodosTest, CreateWithItemsIsAllOrNothing) {
  // Titles and prompts of items are trimmed as well; the spaces around "build" must be gone below.
  auto l = CreateTodoListWithItems(*db_, ctx_, "Release", {{" build ", " run the build "}, {"ship", "ship it"}});
  ASSERT_TRUE(l) << l.error().message();
  auto items = TodoItems(*db_, ctx_, l->ID);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].Seq, 1);
  EXPECT_EQ((*items)[0].Title, "build");
  EXPECT_EQ((*items)[0].Prompt, "run the build");
  // The items carry the same creation time as their list.
  EXPECT_EQ((*items)[0].CreatedAt, l->CreatedAt);
  EXPECT_EQ((*items)[1].Seq, 2);

  // The first item is valid and the second has a blank prompt, so a list written step by step
  // would leave "one" behind. The error counts items from 1, hence "item 2".
  auto bad = CreateTodoListWithItems(*db_, ctx_, "Broken", {{"one", "first"}, {"two", "  "}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "create todo list \"Broken\", item 2: todo item prompt must not be empty");
  EXPECT_TRUE(Is(TodoListByTitle(*db_, ctx_, "Broken"), ErrNotFound));
  // These two are the items of "Release"; nothing of "Broken" was kept.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM todo_items"), 2);

  // No items at all is valid input and gives an empty list.
  auto empty = CreateTodoListWithItems(*db_, ctx_, "Empty", {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(TodoItems(*db_, ctx_, empty->ID)->empty());
}

TEST_F(TodosTest, OneLevelOfNesting) {
  TodoList parent = MustList("parent");
  TodoList child = MustList("child");
  TodoList grandchild = MustList("grandchild");
  TodoList other = MustList("other");
  // From here on parent holds an item that points at child, and the refusals below depend on that
  // link.
  TodoItem top = MustItem(parent.ID, "top", child.ID);
  ASSERT_EQ(top.ChildListID, child.ID);
  // Two items may share a child list.
  MustItem(other.ID, "shared", child.ID);

  struct Case {
    const char* name;
    int64_t list;
    std::optional<int64_t> child;
    std::string want;
    const ErrorKind* kind;
  };
  // With parent -> child in place, an item in child pointing at grandchild would make three
  // levels, and so would an item in grandchild pointing at parent. A list pointing at itself is
  // refused with the same error kind but its own text.
  const std::vector<Case> cases = {
      {"own list", parent.ID, parent.ID,
       fmt::format("todo item of list {}: a list is not its own child: {}", parent.ID, ErrTodoDepth.text()),
       &ErrTodoDepth},
      {"missing child", parent.ID, 999, "child todo list 999: not found", &ErrNotFound},
      {"list is a child", child.ID, grandchild.ID,
       fmt::format("list {} is already a child list: {}", child.ID, ErrTodoDepth.text()), &ErrTodoDepth},
      {"child has a grandchild", grandchild.ID, parent.ID,
       fmt::format("child todo list {} already has an item with a child list: {}", parent.ID, ErrTodoDepth.text()),
       &ErrTodoDepth},
  };
  for (const auto& tc : cases) {
    auto r = AddTodoItem(*db_, ctx_, tc.list, "x", "y", tc.child);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().message(), tc.want) << tc.name;
    EXPECT_TRUE(Is(r.error(), *tc.kind)) << tc.name;
  }
  // The same item without a child list is accepted, even in a child list.
  MustItem(child.ID, "plain");

  // Setting the child later obeys the same depth rule as adding the item: grandchild -> parent ->
  // child is one level too many.
  TodoItem plain = MustItem(grandchild.ID, "g");
  auto st = SetItemChildList(*db_, ctx_, plain.ID, parent.ID);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrTodoDepth));
  auto missing_item = SetItemChildList(*db_, ctx_, 999, child.ID);
  ASSERT_FALSE(missing_item);
  EXPECT_EQ(missing_item.error().message(), "set todo item 999 child list: not found");
  // Allowed because child holds no item with a child list of its own; that other items already
  // point at it does not matter.
  ASSERT_TRUE(SetItemChildList(*db_, ctx_, plain.ID, child.ID));
  EXPECT_EQ(GetTodoItem(*db_, ctx_, plain.ID)->ChildListID, child.ID);
  // nullopt clears the link.
  ASSERT_TRUE(SetItemChildList(*db_, ctx_, plain.ID, std::nullopt));
  EXPECT_FALSE(GetTodoItem(*db_, ctx_, plain.ID)->ChildListID.has_value());
}

TEST_F(TodosTest, ReferencedListsStay) {
  TodoList parent = MustList("parent");
  TodoList child = MustList("child");
  TodoItem top = MustItem(parent.ID, "top", child.ID);
  MustItem(child.ID, "leaf");
  // The item "top" still points at child, so the deletion is refused.
  auto st = DeleteTodoList(*db_, ctx_, child.ID);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrTodoListReferenced));
  EXPECT_EQ(st.error().message(),
            fmt::format("delete todo list {}: todo list is referenced as a child list by an item", child.ID));

  // The order matters: child can go once the item pointing at it is gone.
  ASSERT_TRUE(DeleteTodoItem(*db_, ctx_, top.ID));
  ASSERT_TRUE(DeleteTodoList(*db_, ctx_, child.ID));
  EXPECT_TRUE(Is(GetTodoList(*db_, ctx_, child.ID), ErrNotFound));
  // "top" was deleted by hand, and "leaf" went together with its list.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM todo_items"), 0);

  auto missing = DeleteTodoList(*db_, ctx_, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "delete todo list 999: not found");
}

TEST_F(TodosTest, ClearedChildCanBeDeleted) {
  TodoList parent = MustList("parent");
  TodoList child = MustList("child");
  TodoItem top = MustItem(parent.ID, "top", child.ID);
  // Clearing the link is enough to free the child list; the item itself can stay.
  ASSERT_TRUE(SetItemChildList(*db_, ctx_, top.ID, std::nullopt));
  ASSERT_TRUE(DeleteTodoList(*db_, ctx_, child.ID));
  // Deleting the parent list takes its items along.
  ASSERT_TRUE(DeleteTodoList(*db_, ctx_, parent.ID));
  EXPECT_TRUE(Is(GetTodoItem(*db_, ctx_, top.ID), ErrNotFound));
}

TEST_F(TodosTest, UpdateAndNextOpen) {
  TodoList l = MustList("l");
  TodoItem a = MustItem(l.ID, "a");
  TodoItem b = MustItem(l.ID, "b");
  EXPECT_EQ(NextOpenItem(*db_, ctx_, l.ID)->ID, a.ID);

  // With no field given, the update succeeds and returns the item as it was.
  auto same = UpdateTodoItem(*db_, ctx_, a.ID, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->Title, "a");
  EXPECT_EQ(same->State, "open");

  // A nullopt field keeps its old value, so the prompt is still "do a" after the title and state
  // change.
  auto done = UpdateTodoItem(*db_, ctx_, a.ID, "  A2 ", std::nullopt, "done");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Title, "A2");
  EXPECT_EQ(done->Prompt, "do a");
  EXPECT_EQ(done->State, "done");
  EXPECT_EQ(NextOpenItem(*db_, ctx_, l.ID)->ID, b.ID);
  ASSERT_TRUE(UpdateTodoItem(*db_, ctx_, b.ID, std::nullopt, std::nullopt, "done"));
  // When every item is done the result is a not-found error, so callers must not treat it as a
  // store failure.
  auto none = NextOpenItem(*db_, ctx_, l.ID);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "not found");
  // Done is not final: a reopened item comes before later ones again.
  ASSERT_TRUE(UpdateTodoItem(*db_, ctx_, a.ID, std::nullopt, std::nullopt, "open"));
  EXPECT_EQ(NextOpenItem(*db_, ctx_, l.ID)->ID, a.ID);

  auto missing = UpdateTodoItem(*db_, ctx_, 999, "t", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().message(), "update todo item 999: not found");
  EXPECT_EQ(GetTodoItem(*db_, ctx_, 999).error().message(), "not found");
  // Listing the items of an unknown list succeeds with nothing, so an empty result does not prove
  // that the list exists.
  EXPECT_TRUE(TodoItems(*db_, ctx_, 999)->empty());
  EXPECT_TRUE(Is(NextOpenItem(*db_, ctx_, 999), ErrNotFound));
}

TEST_F(TodosTest, ListsWithCounts) {
  TodoList first = MustList("first");
  TodoList second = MustList("second");
  MustItem(first.ID, "a");
  TodoItem b = MustItem(first.ID, "b");
  MustItem(first.ID, "c");
  ASSERT_TRUE(UpdateTodoItem(*db_, ctx_, b.ID, std::nullopt, std::nullopt, "done"));
  auto lists = TodoLists(*db_, ctx_);
  ASSERT_TRUE(lists) << lists.error().message();
  ASSERT_EQ(lists->size(), 2u);
  // The list created last comes first.
  EXPECT_EQ((*lists)[0].ID, second.ID);
  EXPECT_EQ((*lists)[0].Items, 0);
  EXPECT_EQ((*lists)[0].Open, 0);
  EXPECT_EQ((*lists)[1].Items, 3);
  // Three items, one of them done, leave two open.
  EXPECT_EQ((*lists)[1].Open, 2);
  EXPECT_EQ(
      (*lists)[1].ToJSON().dump(),
      fmt::format(R"({{"id":{},"title":"first","created_at":{},"items":3,"open":2}})", first.ID, first.CreatedAt));
}

TEST(TodoRecordsTest, ItemJSONAndStates) {
  // The positional values are ID 7, list 2 and number 3. A missing child list is written as null
  // and not left out.
  TodoItem it{7, 2, 3, "t", "p", "open", std::nullopt, 99};
  EXPECT_EQ(
      it.ToJSON().dump(),
      R"({"id":7,"list_id":2,"seq":3,"title":"t","prompt":"p","state":"open","child_list_id":null,"created_at":99})");
  it.ChildListID = 4;
  EXPECT_EQ(it.ToJSON()["child_list_id"], 4);
  EXPECT_TRUE(ValidTodoState("open"));
  EXPECT_TRUE(ValidTodoState("done"));
  // States must match exactly: unlike titles, they are neither trimmed nor compared without case.
  EXPECT_FALSE(ValidTodoState("Done"));
  EXPECT_FALSE(ValidTodoState(" open"));
}

}  // namespace
}  // namespace kiv::db
