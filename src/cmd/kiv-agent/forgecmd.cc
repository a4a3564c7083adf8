#include "cmd/kiv-agent/forgecmd.h"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <ostream>

#include <nlohmann/json.hpp>

#include "base/flags.h"
#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "cmd/kiv-agent/toolhost.h"
#include "toolhost/forge/forge.h"
#include "toolhost/core/toolhost.h"

namespace kiv::cmd {

const std::string& ForgeUsageText() {
  static const std::string text =
      "Usage: kiv-agent [global flags] forge [-C <dir>] <verb> [key=value ...]\n"
      "\n"
      "Call the forge tool once, outside any session: the same call the model makes,\n"
      "run as this user with this user's forge credentials. <verb> is a forge verb\n"
      "(list-issues, get-pull, comment-issue, ...) and each key=value is one argument\n"
      "of the call's bag; a key the tool's schema does not declare is refused here,\n"
      "because the tool would drop it and answer a call you did not make. A value that\n"
      "is valid JSON is sent as that JSON and anything else as a string, so limit=5 is\n"
      "a number and labels=[\"a\",\"b\"] an array. A value that must stay a string\n"
      "although it parses as JSON carries its own quoting: body='\"true\"'.\n"
      "\n"
      "The call runs in the -C checkout (default: the current directory), whose origin\n"
      "remote names the forge host and the repository; host=<host> in the bag\n"
      "overrides the host alone, the repository still coming from that remote. -h\n"
      "prints this; the verb's arguments are the forge tool's own (toolhost), and a\n"
      "call it refuses is printed as ERROR: and exits 1.\n";
  return text;
}

Result<std::string> ForgeCallBag(const std::vector<std::string>& words,
                                 const std::set<std::string>& declared) {
  if (words.empty()) return Fail(std::string("no verb given"));
  // A verb the tool does not have is a mistake in the command line, like a missing one.
  toolhost::ForgeArgs verb_only;
  verb_only.verb = words[0];
  if (auto st = toolhost::CheckForgeVerbAxis(verb_only); !st) return Fail(st.error());
  std::string declared_list = fmt::format("{}", fmt::join(declared, ", "));
  json::Sorted bag = json::Sorted::object();
  bag["verb"] = words[0];
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    size_t eq = w.find('=');
    if (eq == std::string::npos || eq == 0) {
      return Fail(Errorf("argument {} is not key=value", Quote(w)));
    }
    std::string key = w.substr(0, eq);
    std::string value = w.substr(eq + 1);
    if (key == "verb") return Fail(Errorf("{} is the first argument, not a key", Quote("verb")));
    if (!declared.empty() && !declared.count(key)) {
      return Fail(Errorf("the forge tool declares no {} argument (it takes: {})", Quote(key),
                         declared_list));
    }
    if (value.empty()) {
      bag[key] = "";
      continue;
    }
    auto parsed = json::ParseSorted(value);
    bag[key] = parsed ? std::move(*parsed) : json::Sorted(value);
  }
  return json::Encode(bag);
}

int RunForge(const Context& ctx, const std::vector<std::string>& words, std::ostream& out,
             std::ostream& err) {
  flags::FlagSet fs("forge");
  std::string dir;
  fs.String("C", &dir, "", "checkout to run the call in (default: the current directory)");
  if (auto st = fs.Parse(words); !st) return flags::ParseFailed(st.error(), ForgeUsageText(), out, err);
  std::optional<toolhost::Tool> tool;
  for (auto& t : toolhost::Tools()) {
    if (t.Name == "forge") tool = std::move(t);
  }
  if (!tool) {
    err << "kiv-agent: forge: this binary registers no forge tool\n" << std::flush;
    return 1;
  }
  std::set<std::string> declared;
  if (tool->Parameters && tool->Parameters->is_object()) {
    auto props = tool->Parameters->find("properties");
    if (props != tool->Parameters->end() && props->is_object()) {
      for (auto it = props->begin(); it != props->end(); ++it) declared.insert(it.key());
    }
  }
  auto bag = ForgeCallBag(fs.Args(), declared);
  if (!bag) {
    err << "kiv-agent: " << PrefixOnce("forge", bag.error().message()) << "\n" << ForgeUsageText() << std::flush;
    return 2;
  }
  if (dir.empty()) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      err << "kiv-agent: forge: " << process::ErrnoText(errno) << "\n" << std::flush;
      return 1;
    }
    dir = buf;
  }
  if (dir[0] != '/') {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      err << "kiv-agent: forge: " << process::ErrnoText(errno) << "\n" << std::flush;
      return 1;
    }
    dir = std::string(buf) + "/" + dir;
  }
  std::chrono::nanoseconds limit = tool->CallTimeout ? tool->CallTimeout(*bag) : tool->Timeout;
  Context call_ctx = ctx;
  CancelFunc cancel;
  if (limit > std::chrono::nanoseconds::zero()) {
    auto [c, f] = Context::WithTimeout(ctx, limit);
    call_ctx = c;
    cancel = f;
  }
  toolhost::Executor ex(toolhost::ProcessHostState());
  auto r = ex.Run(call_ctx, dir, "forge", *bag, [](std::string_view, std::string_view) {});
  cancel();
  if (!r) {
    // The tool's own refusals already begin "forge: ".
    err << "kiv-agent: " << PrefixOnce("forge", r.error().message()) << "\n" << std::flush;
    return 1;
  }
  if (!r->Output.empty()) out << r->Output << "\n" << std::flush;
  return r->ExitCode;
}

}  // namespace kiv::cmd
