#include "verbs/settings.h"

#include <charconv>

#include <fmt/format.h>

#include "base/format.h"
#include "rpc/transport/protocol.h"

namespace kiv::verbs {
namespace {

using json = nlohmann::ordered_json;

Result<json> call(const Context& ctx, Caller& c, const std::string& method, std::optional<json> params) {
  json out;
  if (auto st = c.Call(ctx, method, std::move(params), &out); !st) return Fail(st.error());
  return out;
}

// The server answers a missing todo list with its own code: the words were well formed and name
// something that is not there, a failure (exit 1) with the server's text.
Error todoCallErr(const Error& err) {
  // Just the message is kept, without the code; any other error, from the server or not, is
  // returned as it came.
  if (const auto* rpc = As<rpc::RPCError>(err); rpc != nullptr && rpc->code == rpc::kCodeNoTodoList) {
    return Error(rpc->message);
  }
  return err;
}

// The title is the words without the first "--", joined by single blanks: "--", "buy", "milk"
// gives "buy milk". The refusal begins with "usage:", which DispatchWith takes as the sign to
// print the command's help in its place.
Result<std::string> todoTitle(const Args& args) {
  std::string title = JoinWords(WithoutFlagEnd(args));
  if (title.empty()) return Fail(UsageError("usage: todo list | todo show <title...> | todo rm <title...>"));
  return title;
}

// find on a value that is no object gives end(), so a null v reads as an empty string too.
std::string str(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A fraction, a numeric string or an absent key reads as 0, so a 0 in a report can also mean that
// the field was not there.
int64_t num(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// An absent or null list is an empty one.
const json& listOf(const json& v, const char* key) {
  // The result refers either to this shared constant or into v itself, so v must outlive it;
  // callers hold the answer in a local while they loop.
  static const json empty = json::array();
  auto it = v.find(key);
  return it != v.end() && it->is_array() ? *it : empty;
}

// Takes off one newline at most: the one the last row added. A last value that itself ends in
// newlines keeps them.
void dropFinalNewline(std::string& s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
}

}  // namespace

std::string truncateTitle(const std::string& title) {
  if (title.size() <= 32) return title;
  return title.substr(0, 31) + "…";
}

Result<std::string> TodoList(const Context& ctx, Caller& c) {
  auto v = call(ctx, c, "todo.list", std::nullopt);
  if (!v) return Fail(v.error());
  const json& lists = listOf(*v, "lists");
  if (lists.empty()) return std::string("no todo lists");
  std::string out = fmt::format("{:<32} {:>5} {:>5}\n", "TITLE", "ITEMS", "OPEN");
  for (const auto& l : lists) {
    out += fmt::format("{:<32} {:>5} {:>5}\n", truncateTitle(str(l, "title")), num(l, "items"), num(l, "open"));
  }
  dropFinalNewline(out);
  return out;
}

// The open count is taken from the rows themselves, so the heading agrees with the lines under it.
// The loop at the end strips every trailing newline, those of a last prompt included, where
// dropFinalNewline would take one.
Result<std::string> TodoShow(const Context& ctx, Caller& c, const std::string& title) {
  auto v = call(ctx, c, "todo.show", json{{"title", title}});
  if (!v) return Fail(todoCallErr(v.error()));
  const json& items = listOf(*v, "items");
  int64_t open = 0;
  for (const auto& it : items) open += str(it, "state") == "open" ? 1 : 0;
  const json list = v->value("list", json::object());
  std::string out = fmt::format("{} — {} items, {} open\n", Quote(str(list, "title")), items.size(), open);
  for (const auto& it : items) {
    out += fmt::format("  {}. [{}] {}", num(it, "seq"), str(it, "state"), str(it, "title"));
    // The id decides whether there is a child list; its title comes from a field of its own and
    // may be empty.
    if (auto child = it.find("child_list_id"); child != it.end() && !child->is_null()) {
      out += fmt::format(" → child list {}", Quote(str(it, "child_list_title")));
    }
    out += fmt::format("\n      prompt: {}\n", str(it, "prompt"));
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Reports the title found in the answer, not the one that was sent.
Result<std::string> TodoRemove(const Context& ctx, Caller& c, const std::string& title) {
  auto v = call(ctx, c, "todo.delete", json{{"title", title}});
  if (!v) return Fail(todoCallErr(v.error()));
  return fmt::format("removed todo list {}", Quote(str(*v, "title")));
}

Result<std::string> TodoShowArgs(const Context& ctx, Caller& c, const Args& args) {
  auto title = todoTitle(args);
  if (!title) return Fail(title.error());
  return TodoShow(ctx, c, *title);
}

Result<std::string> TodoRemoveArgs(const Context& ctx, Caller& c, const Args& args) {
  auto title = todoTitle(args);
  if (!title) return Fail(title.error());
  return TodoRemove(ctx, c, *title);
}

// One row per setting with a tab between key and value, the same shape SettingsSet returns for a
// single setting.
Result<std::string> SettingsList(const Context& ctx, Caller& c) {
  auto v = call(ctx, c, "settings.list", std::nullopt);
  if (!v) return Fail(v.error());
  const json& rows = listOf(*v, "settings");
  if (rows.empty()) return std::string("no settings");
  std::string out;
  for (const auto& s : rows) out += fmt::format("{}\t{}\n", str(s, "key"), str(s, "value"));
  dropFinalNewline(out);
  return out;
}

// Takes exactly two words, so a value with blanks must arrive as one word. What is printed is the
// setting in the answer, not the words given.
Result<std::string> SettingsSet(const Context& ctx, Caller& c, const Args& args) {
  if (args.size() != 2) return Fail(UsageError("usage: settings set <key> <value>"));
  auto v = call(ctx, c, "settings.set", json{{"key", args[0]}, {"value", args[1]}});
  if (!v) return Fail(v.error());
  const json setting = v->value("setting", json::object());
  return fmt::format("{}\t{}", str(setting, "key"), str(setting, "value"));
}

Result<std::string> MemoryAdd(const Context& ctx, Caller& c, const std::string& text) {
  if (text.empty()) return Fail(UsageError("usage: memory add <text...>"));
  auto v = call(ctx, c, "memory.add", json{{"content", text}});
  if (!v) return Fail(v.error());
  return fmt::format("memory #{} stored", num(*v, "id"));
}

Result<std::string> MemoryList(const Context& ctx, Caller& c) {
  auto v = call(ctx, c, "memory.list", std::nullopt);
  if (!v) return Fail(v.error());
  const json& rows = listOf(*v, "memories");
  if (rows.empty()) return std::string("no memories");
  std::string out;
  for (const auto& m : rows) out += fmt::format("{}  {}\n", num(m, "id"), str(m, "content"));
  dropFinalNewline(out);
  return out;
}

Result<std::string> MemoryDelete(const Context& ctx, Caller& c, int64_t id) {
  auto v = call(ctx, c, "memory.delete", json{{"id", id}});
  if (!v) return Fail(v.error());
  return fmt::format("memory #{} deleted", id);
}

// Tests the words instead of the joined text: two empty words join to a single blank, which
// MemoryAdd would accept as content. With no words, or just "--", blank stays true as well.
Result<std::string> MemoryAddArgs(const Context& ctx, Caller& c, const Args& given) {
  const Args args = WithoutFlagEnd(given);
  bool blank = true;
  for (const auto& w : args) blank = blank && w.empty();
  if (blank) return Fail(UsageError("usage: memory add <text...>"));
  return MemoryAdd(ctx, c, JoinWords(args));
}

Result<std::string> MemoryDeleteArgs(const Context& ctx, Caller& c, const Args& args) {
  int64_t id = 0;
  if (args.empty()) return Fail(UsageError("usage: memory rm <id>"));
  const std::string& w = args[0];
  // Strict decimal: an optional sign and digits only, the whole word.
  const char* first = w.data();
  // from_chars reads a minus sign but no plus, so "+7" is read from the 7 on. "+-7" yields -7 and
  // falls to the range test.
  if (!w.empty() && w[0] == '+') ++first;
  auto [end, ec] = std::from_chars(first, w.data() + w.size(), id);
  // Each test stops a different word: "abc" and a number too large for int64_t set ec, "7x" ends
  // before the word does, "+" has no digits left, and 0 or -3 fail the range. The message does not
  // begin with "usage:", so DispatchWith shows it as it stands.
  if (w.empty() || ec != std::errc() || end != w.data() + w.size() || first == w.data() + w.size() || id <= 0) {
    return Fail(UsageError(fmt::format("{} is not a memory id (`memory list` shows the ids)", Quote(w))));
  }
  return MemoryDelete(ctx, c, id);
}

}  // namespace kiv::verbs
