/*
 * Carries out the purpose verbs as thin clients: words are checked first, one request goes through
 * CallFor, and the answer becomes fixed text. A usage mistake is returned before any request is
 * sent, and the error of a failed request is handed back as it came. Listing, showing and adding
 * share toolsOf, which keeps "no tool list" apart from "an empty list" on the way to the printed
 * text. Setting a field can also draw its value from a file or from standard input, both held to
 * the same byte limit. No state is kept between calls.
 */
#include "verbs/purposes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "db/projects/purposes.h"
#include "verbs/answers.h"
#include "verbs/catalog.h"

namespace kiv::verbs {
namespace {

using namespace answers;

constexpr std::string_view kSetUsage =
    "usage: purpose set <name> <field> <value...> (fields: description, write, tools, bare, instructions; "
    "instructions also: purpose set <name> instructions --from-file <path>)";
// Instructions are prose; a value past this is refused rather than read without bound.
constexpr size_t kMaxValueBytes = 4 << 20;

// The two empty cases differ. Anything but an array gives nullopt, which PurposeShow explains as
// every tool the structural filters allow, while [] stays a list with no tools in it. Folding one
// into the other would change what the reports say.
std::optional<std::vector<std::string>> toolsOf(const Json& p) {
  const Json& t = Member(p, "tools");
  if (!t.is_array()) return std::nullopt;
  return Strs(p, "tools");
}

// These words are kept by hand beside db::WriteLevels(), which supplies the names for the usage
// text. A level added there without a line here still prints, but as "(unknown level)".
std::string levelMeaning(std::string_view level) {
  if (level == "none") return "reads only: no tool that can change the tree, and the forge tool keeps its read verbs";
  if (level == "no-commit") return "may build and test, and never commits";
  if (level == "branch") return "commits, on a branch; the default branch is not its to move";
  if (level == "any") return "commits anywhere the user asks, the default branch included";
  return "(unknown level)";
}

// Built at run time so that the levels named in the message follow db::WriteLevels().
std::string addUsage() {
  std::string levels;
  for (const auto& l : db::WriteLevels()) levels += (levels.empty() ? "" : ", ") + l;
  return "usage: purpose add <name> --write <level> [--tools open|a,b,c] [--bare] (levels: " + levels + ")";
}

// Reads to end of input and leaves the descriptor open. The limit is tested after a block is
// appended, so the buffer can pass it by less than one block before the refusal. Exactly 4194304
// bytes are accepted, one more is not.
Result<std::string> readBounded(int fd, std::string_view what) {
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; trying again loses nothing.
      if (errno == EINTR) continue;
      return Fail(Errorf("{}: {}", what, std::strerror(errno)));
    }
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxValueBytes) return Fail(Errorf("{}: more than {} bytes", what, kMaxValueBytes));
  }
}

Result<std::string> readValueFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("read {}: {}", path, std::strerror(errno)));
  std::string text;
  char buf[8192];
  // The last block is usually short: read() then reports failure although gcount() still holds
  // bytes. Without the second test the tail would be lost. A file of 10000 bytes arrives as 8192
  // and then 1808, and the next round gets 0 and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxValueBytes) return Fail(Errorf("read {}: more than {} bytes", path, kMaxValueBytes));
  }
  // Reaching the end sets the eof and fail bits as well, so bad() is what tells a real read error
  // from a normal finish.
  if (in.bad()) return Fail(Errorf("read {}: {}", path, std::strerror(errno)));
  return text;
}

}  // namespace

bool stdinIsPipe() {
  struct stat st;
  if (::fstat(STDIN_FILENO, &st) != 0) return false;
  return !S_ISCHR(st.st_mode);
}

Result<std::string> PurposeList(const Context& ctx, Caller& c, bool verbose) {
  auto out = CallFor(ctx, c, "purpose.list", std::nullopt);
  if (!out) return Fail(out.error());
  const Json& list = Member(*out, "purposes");
  if (!list.is_array() || list.empty()) return std::string("no purposes");
  std::string text;
  for (const auto& p : list) {
    text += fmt::format("{} write={} tools={}{}\n", padRight(Str(p, "name"), 12), padRight(Str(p, "write"), 10),
                        db::FormatPurposeTools(toolsOf(p)), Flag(p, "bare") ? "  bare" : "");
    if (verbose) {
      const std::string desc = Str(p, "description");
      // Twelve blanks and the separator put the description under "write=" of the line above.
      text += fmt::format("{} {}\n", padRight("", 12), desc.empty() ? "(no description)" : desc);
    }
  }
  return DropLastNewline(std::move(text));
}

Result<std::string> PurposeShow(const Context& ctx, Caller& c, const std::string& name) {
  if (name.empty()) return Fail(UsageError("usage: purpose show <name>"));
  auto out = CallFor(ctx, c, "purpose.get", Json{{"name", name}});
  if (!out) return Fail(out.error());
  const Json& p = Member(*out, "purpose");
  std::string text = fmt::format("purpose {}\n", Quote(Str(p, "name")));
  if (const std::string d = Str(p, "description"); !d.empty()) text += "  description: " + d + "\n";
  const std::string level = Str(p, "write");
  text += fmt::format("  write level: {} — {}\n", level, levelMeaning(level));
  const auto tools = toolsOf(p);
  text += "  tools: " + db::FormatPurposeTools(tools) + (tools ? "" : " — every tool the structural filters allow") +
          "\n";
  if (Flag(p, "bare")) {
    text += "  bare: yes — its instructions suppress the project, write, model, memory and context categories\n";
  }
  // The projects stand beside the "purpose" object in the answer, not inside it.
  std::vector<std::string> projects = Strs(*out, "projects");
  std::string joined;
  for (const auto& n : projects) joined += (joined.empty() ? "" : ", ") + n;
  text += "  projects: " + (projects.empty() ? std::string("(none)") : joined) + "\n";
  std::string instr = Str(p, "instructions");
  if (!TrimSpace(instr).empty()) {
    text += "  instructions:\n";
    // One final newline is dropped so that "a\nb\n" prints two lines and no blank third. Blank
    // lines inside the text are kept, as lines holding just the indent.
    if (!instr.empty() && instr.back() == '\n') instr.pop_back();
    size_t start = 0;
    for (;;) {
      size_t end = instr.find('\n', start);
      text += "    " + instr.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
      if (end == std::string::npos) break;
      start = end + 1;
    }
  } else {
    text += "  instructions: (none)\n";
  }
  return DropLastNewline(std::move(text));
}

Result<std::string> PurposeShowArgs(const Context& ctx, Caller& c, const Args& args) {
  if (args.size() != 1) return Fail(UsageError("usage: purpose show <name>"));
  return PurposeShow(ctx, c, args[0]);
}

// Flags and the name may come in any order, and a repeated flag takes its last value.
Result<std::string> PurposeAdd(const Context& ctx, Caller& c, const Args& args) {
  const std::string usage = addUsage();
  bool bare = false;
  std::optional<std::vector<std::string>> tools;
  std::string write;
  std::vector<std::string> pos;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--bare") {
      bare = true;
    } else if (w == "--tools") {
      if (i + 1 >= args.size()) return Fail(UsageError(usage));
      auto parsed = db::ParsePurposeTools(args[++i]);
      // The index has already moved on to the value, so args[i] quotes the list that was refused,
      // not the flag.
      if (!parsed) return Fail(UsageError(fmt::format("--tools {}: {}", Quote(args[i]), parsed.error().message())));
      tools = std::move(*parsed);
    } else if (w == "--write" || w == "-w") {
      if (i + 1 >= args.size()) return Fail(UsageError(usage));
      write = args[++i];
    } else if (w.starts_with("-")) {
      // Refusing other dash words keeps a mistyped flag from being taken for the purpose's name.
      return Fail(UsageError("unknown flag: " + w + " (" + usage + ")"));
    } else {
      pos.push_back(w);
    }
  }
  if (pos.size() != 1) return Fail(UsageError(usage));
  if (write.empty()) return Fail(UsageError("purpose add needs a write level: " + usage));
  Json params{{"name", pos[0]}, {"description", ""}, {"write", write}};
  // Without a list the key is still sent, as null, the form that toolsOf reads back as nullopt.
  params["tools"] = tools ? Json(*tools) : Json(nullptr);
  params["instructions"] = "";
  params["bare"] = bare;
  auto out = CallFor(ctx, c, "purpose.add", std::move(params));
  if (!out) return Fail(out.error());
  return fmt::format("purpose {} added (write {}, tools {})", Quote(Str(*out, "name")), Str(*out, "write"),
                     db::FormatPurposeTools(toolsOf(*out)));
}

// The value has three sources, tried in this order: the file of --from-file, standard input for
// instructions given without words, then the words joined together.
Result<std::string> PurposeSet(const Context& ctx, Caller& c, const Args& args) {
  if (args.size() < 2) return Fail(UsageError(std::string(kSetUsage)));
  const std::string &name = args[0], &field = args[1];
  std::optional<std::string> path;
  std::vector<std::string> words;
  bool text = false;
  for (size_t i = 2; i < args.size(); ++i) {
    // After "--" the remaining words are plain text, so a value may itself contain "--from-file"
    // or another "--".
    if (!text && args[i] == "--") {
      text = true;
    } else if (!text && args[i] == "--from-file") {
      if (i + 1 >= args.size()) return Fail(UsageError(std::string(kSetUsage)));
      path = args[++i];
    } else {
      words.push_back(args[i]);
    }
  }
  std::string value;
  if (path) {
    auto text = readValueFile(*path);
    if (!text) return Fail(text.error());
    value = std::move(*text);
  } else if (words.empty() && field == "instructions" && stdinIsPipe()) {
    // Reached when no value words were given and standard input is not a terminal. At a terminal
    // the missing value is a usage error instead of a silent wait for typing.
    auto text = readBounded(STDIN_FILENO, "read instructions from stdin");
    if (!text) return Fail(text.error());
    value = std::move(*text);
  } else if (words.empty()) {
    return Fail(UsageError(std::string(kSetUsage)));
  } else {
    value = JoinWords(words);
  }
  auto out = CallFor(ctx, c, "purpose.set", Json{{"name", name}, {"field", field}, {"value", value}});
  if (!out) return Fail(out.error());
  // Instructions may run to megabytes, so the reply gives their size in bytes instead of echoing
  // them.
  if (field == "instructions") return fmt::format("purpose {}: instructions set ({} bytes)", Quote(name), value.size());
  return fmt::format("purpose {}: {} = {}", Quote(name), field, Quote(value));
}

Result<std::string> PurposeDelete(const Context& ctx, Caller& c, const Args& args) {
  if (args.size() != 1) return Fail(UsageError("usage: purpose rm <name>"));
  auto out = CallFor(ctx, c, "purpose.delete", Json{{"name", args[0]}});
  if (!out) return Fail(out.error());
  return fmt::format("purpose {} deleted", Quote(args[0]));
}

}  // namespace kiv::verbs
