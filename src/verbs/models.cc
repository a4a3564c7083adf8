/*
 * Turns the words of the provider, model and alias commands into requests and the answers into
 * printable text. A verb that takes words checks their count and syntax before it calls out, so a
 * usage error costs no request, and a failed main request is passed back as its own error.
 * parseModelPath is the shared reading of a model word for adding, removing and aliasing. The
 * listings build one string of newline-ended lines and drop the final newline on return. No state
 * is kept between calls.
 */
#include "verbs/models.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "db/core/names.h"
#include "rpc/admin/provider_url.h"
#include "verbs/answers.h"

namespace kiv::verbs {
namespace {

using Json = nlohmann::ordered_json;

// parseModelPath cuts a model word by this list, so adding a word here also changes how a model
// name ending in "/" plus that word is read.
constexpr std::string_view kEfforts[] = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};

// An exact, case-sensitive match. The empty string is not a kind, so ProviderAdd tests for an
// absent kind before it asks.
bool isKind(std::string_view k) { return std::find(std::begin(kProviderKinds), std::end(kProviderKinds), k) != std::end(kProviderKinds); }
bool isEffort(std::string_view e) { return std::find(std::begin(kEfforts), std::end(kEfforts), e) != std::end(kEfforts); }

// The one lenient reading of answers the verbs share.
constexpr auto str = answers::Str;
constexpr auto num = answers::Num;
constexpr auto member = answers::Member;
constexpr auto call = answers::CallFor;
constexpr auto dropLastNewline = answers::DropLastNewline;

}  // namespace

// The ranges are spelled out in ASCII so that the result does not depend on the locale and the
// bytes of a non-ASCII character are refused. "/" is refused too, which keeps an alias distinct
// from a provider/name word.
bool validAlias(std::string_view a) {
  if (a.empty()) return false;
  for (char ch : a) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
              ch == '_' || ch == ':' || ch == '+' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

// Appends to out, so a listing grows in a single string. The listings here call it only from their
// verbose branch.
void vfield(std::string& out, bool verbose, std::string_view label, std::string_view value,
            std::string_view description) {
  out += fmt::format("  {}: {}", label, value);
  if (verbose && !description.empty()) out += fmt::format("  # {}", description);
  out += "\n";
}

// The first slash ends the provider and the last one may start an effort. "openai/gpt/high" gives
// provider openai, name gpt and effort high; "openai/org/gpt" keeps org/gpt as the name, since gpt
// is no effort word.
Result<ModelPath> parseModelPath(std::string_view word) {
  // One leading slash is tolerated, so "/p/m" reads as "p/m"; a second would leave the provider
  // empty and fail below.
  if (word.starts_with("/")) word.remove_prefix(1);
  auto slash = word.find('/');
  if (slash == std::string_view::npos) return Fail(UsageError("usage: <provider>/<name>[/<effort>]"));
  ModelPath p;
  p.provider = std::string(word.substr(0, slash));
  std::string_view rest = word.substr(slash + 1);
  p.name = std::string(rest);
  // The search runs on what follows the provider, so a model whose whole name is an effort word
  // keeps it: "p/high" is the model high with no effort.
  if (auto last = rest.rfind('/'); last != std::string_view::npos) {
    std::string_view seg = rest.substr(last + 1);
    // An empty last segment counts as an effort left blank, so "p/m/" is the model m rather than a
    // name ending in a slash.
    if (seg.empty() || isEffort(seg)) {
      p.name = std::string(rest.substr(0, last));
      p.effort = std::string(seg);
    }
  }
  // Tested after the effort is cut off, because the cut itself can empty the name: "p//high"
  // leaves no name before its effort.
  if (p.provider.empty() || p.name.empty()) {
    return Fail(UsageError("usage: <provider>/<name>[/<effort>] (provider and name are required)"));
  }
  return p;
}

// No words means the short form, and repeating the flag is harmless. The first word that is
// neither spelling ends the parse with the usage error.
Result<bool> parseListFlags(const Args& args, std::string_view usage) {
  bool verbose = false;
  for (const auto& w : args) {
    if (w != "-v" && w != "--verbose") return Fail(UsageError("usage: " + std::string(usage)));
    verbose = true;
  }
  return verbose;
}

// ---- providers ----

Result<std::string> ProviderAdd(const Context& ctx, Caller& c, const Args& args) {
  // Flags and positional words may come in any order, and a repeated --kind replaces the earlier
  // one. The positions are name, base URL and, optionally, the key.
  std::string kind;
  std::vector<std::string> pos;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--kind") {
      if (i + 1 >= args.size()) return Fail(UsageError(ProviderAddUsage()));
      // Takes the next word whatever it looks like and steps over it, so it is not also read as a
      // flag or a position.
      kind = args[++i];
    } else if (w.starts_with("--kind=")) {
      kind = w.substr(7);
    } else if (w.size() > 1 && w[0] == '-') {
      // A lone "-" reads the key from standard input; any other flag is not one of ours, and
      // taken as a word it would be stored as the key.
      return Fail(UsageError(fmt::format("unknown flag: {} ({})", w, ProviderAddUsage())));
    } else {
      pos.push_back(w);
    }
  }
  if (pos.size() != 2 && pos.size() != 3) return Fail(UsageError(ProviderAddUsage()));
  // Checked here too: a byte that is not UTF-8 would reach the server already replaced.
  if (auto st = db::ValidNodeName("provider", pos[0]); !st) return Fail(UsageError(st.error().message()));
  // An empty kind is let through, to the URL check and the request alike. The message below spells
  // out the valid names, so a change to kProviderKinds must be repeated there.
  if (!kind.empty() && !isKind(kind)) {
    return Fail(UsageError(fmt::format("unknown provider kind {} (valid: openai | anthropic | mock)", Quote(kind))));
  }
  if (auto st = rpc::CheckProviderBaseURL(pos[0], kind, pos[1]); !st) {
    return Fail(UsageError(st.error().message()));
  }
  // Without a third word the key is sent as an empty string rather than left out, and the kind
  // likewise when no flag gave one.
  Json params{{"name", pos[0]}, {"base_url", pos[1]}, {"api_key", pos.size() == 3 ? pos[2] : ""}, {"kind", kind}};
  auto out = call(ctx, c, "provider.add", std::move(params));
  if (!out) return Fail(out.error());
  // The kind shown is taken from the answer, not from the flag, which may have been empty.
  return fmt::format("provider {} registered (id {}, kind {})", Quote(str(*out, "name")), num(*out, "id"),
                     str(*out, "kind"));
}

// Only a new name is checked here, before it is sent; any other field and its value go into the
// request as typed.
Result<std::string> ProviderSet(const Context& ctx, Caller& c, const Args& args) {
  if (args.size() != 3) return Fail(UsageError("usage: provider set <name> <field> <value>"));
  if (args[1] == "name") {
    if (auto st = db::ValidNodeName("provider", args[2]); !st) return Fail(UsageError(st.error().message()));
  }
  auto out = call(ctx, c, "provider.set", Json{{"name", args[0]}, {"field", args[1]}, {"value", args[2]}});
  if (!out) return Fail(out.error());
  // The value is never echoed: it may be a key.
  if (args[1] == "name") return fmt::format("provider {} renamed to {}", Quote(args[0]), Quote(str(*out, "name")));
  return fmt::format("provider {}: {} updated", Quote(str(*out, "name")), args[1]);
}

// The answer lists the models removed along with the provider. One is named in full, several are
// only counted, and an answer without such an array reads as none.
Result<std::string> ProviderRm(const Context& ctx, Caller& c, const Args& args) {
  if (args.size() != 1) return Fail(UsageError("usage: provider rm <name>"));
  auto out = call(ctx, c, "provider.rm", Json{{"name", args[0]}});
  if (!out) return Fail(out.error());
  const Json& models = member(*out, "models");
  size_t n = models.is_array() ? models.size() : 0;
  if (n == 0) return fmt::format("provider {} removed", Quote(args[0]));
  if (n == 1) {
    return fmt::format("provider {} removed, with model {}/{}", Quote(args[0]), args[0], str(models[0], "name"));
  }
  return fmt::format("provider {} removed, with {} models", Quote(args[0]), n);
}

Result<std::string> ProviderList(const Context& ctx, Caller& c, bool verbose) {
  auto out = call(ctx, c, "provider.list", std::nullopt);
  if (!out) return Fail(out.error());
  const Json& list = member(*out, "providers");
  // An answer lacking the array prints the same text as an empty one, not an error.
  if (!list.is_array() || list.empty()) return std::string("no providers configured");
  std::string text;
  for (const auto& p : list) {
    if (!verbose) {
      text += fmt::format("{} {} ({})\n", str(p, "name"), str(p, "base_url"), str(p, "kind"));
      continue;
    }
    text += fmt::format("provider {}\n", str(p, "name"));
    vfield(text, verbose, "name", str(p, "name"), "the provider's name");
    vfield(text, verbose, "base_url", str(p, "base_url"), "the API endpoint the agent sends requests to");
    vfield(text, verbose, "kind", str(p, "kind"),
           "the wire format this endpoint speaks (" + KindAlternatives() + ")");
  }
  return dropLastNewline(std::move(text));
}

// ---- models ----

Result<std::string> ModelAdd(const Context& ctx, Caller& c, const Args& args) {
  // The effort is optional and becomes the model's default. Only the name part is checked here,
  // after the split, so the effort never counts as part of it.
  if (args.size() != 1) return Fail(UsageError("usage: model add <provider>/<name>[/<effort>]"));
  auto path = parseModelPath(args[0]);
  if (!path) return Fail(path.error());
  if (auto st = db::ValidNodeName("model", path->name, true); !st) return Fail(UsageError(st.error().message()));
  auto out = call(ctx, c, "model.add", Json{{"provider_name", path->provider}, {"name", path->name}, {"effort", path->effort}});
  if (!out) return Fail(out.error());
  // The typed word decides whether an effort is mentioned; the effort printed is the one the
  // answer reports.
  if (!path->effort.empty()) {
    return fmt::format("model {}/{} added (default effort {})", str(*out, "provider_name"), str(*out, "name"),
                       str(*out, "reasoning_effort"));
  }
  return fmt::format("model {}/{} added", str(*out, "provider_name"), str(*out, "name"));
}

// A trailing effort is split off and not sent, so "p/m/high" asks for the removal of p/m.
Result<std::string> ModelRm(const Context& ctx, Caller& c, const Args& args) {
  if (args.size() != 1) return Fail(UsageError("usage: model rm <provider>/<name>"));
  auto path = parseModelPath(args[0]);
  if (!path) return Fail(path.error());
  auto out = call(ctx, c, "model.rm", Json{{"provider_name", path->provider}, {"name", path->name}});
  if (!out) return Fail(out.error());
  return fmt::format("model {}/{} removed", path->provider, path->name);
}

// Joins one model's bindings in the order given, for example "fast (effort low), big" when only
// the first has an override. Anything but an array gives an empty string, which ModelList takes as
// nothing to show.
std::string aliasLabels(const Json& bindings) {
  std::string out;
  if (!bindings.is_array()) return out;
  for (const auto& b : bindings) {
    if (!out.empty()) out += ", ";
    std::string effort = str(b, "effort");
    out += effort.empty() ? str(b, "alias") : fmt::format("{} (effort {})", str(b, "alias"), effort);
  }
  return out;
}

// Tools with no drift are left out, so an empty result means no drift at all. A tool read with 3
// of 40 calls drifted and edit with 1 of 5 give "edit 1/5, read 3/40".
std::string argAliasSummary(const Json& tallies) {
  std::vector<std::string> parts;
  if (tallies.is_array()) {
    for (const auto& t : tallies) {
      if (num(t, "drifted") == 0) continue;
      parts.push_back(fmt::format("{} {}/{}", str(t, "tool"), num(t, "drifted"), num(t, "calls")));
    }
  }
  // Sorts the finished pieces, which start with the tool name, so the text does not depend on the
  // order of the answer.
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// ordered_json iterates in insertion order, so the names are sorted to keep the listing stable.
// Anything but an object gives no names.
std::vector<std::string> sortedToolNames(const Json& buckets_by_tool) {
  std::vector<std::string> names;
  if (buckets_by_tool.is_object()) {
    for (auto it = buckets_by_tool.begin(); it != buckets_by_tool.end(); ++it) names.push_back(it.key());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Bounds are cut to whole thousands: 8000 to 32000 gives "8-32k". A maximum of 0 marks the
// open-ended top band, so a minimum of 32000 with it gives ">32k".
std::string driftBandLabel(const Json& bucket) {
  int64_t lo = num(bucket, "MinTokens") / 1000;
  int64_t hi = num(bucket, "MaxTokens");
  if (hi == 0) return fmt::format(">{}k", lo);
  return fmt::format("{}-{}k", lo, hi / 1000);
}

// Joins five answers into one entry per model. Only model.list is essential; its failure fails the
// verb.
Result<std::string> ModelList(const Context& ctx, Caller& c, bool verbose) {
  auto models = call(ctx, c, "model.list", std::nullopt);
  if (!models) return Fail(models.error());
  const Json& list = member(*models, "models");
  if (!list.is_array() || list.empty()) return std::string("no models configured");

  // The rest is best-effort: a failed request leaves its part of the listing out.
  auto optional = [&](const std::string& method) {
    auto r = call(ctx, c, method, std::nullopt);
    // An empty object stands in for a failed answer, so the lookups below find nothing and need no
    // case of their own.
    return r ? *r : Json::object();
  };
  Json aliases = optional("model.alias.list");
  Json argalias = optional("model.argalias");
  // Kept by value, as the answer being searched is a temporary that ends with this statement.
  Json budgets = member(optional("model.budgets"), "budgets");
  Json caps = member(optional("model.capabilities"), "capabilities");

  // Bindings are grouped by model id once, so each model below finds its own without walking the
  // whole alias list again.
  std::map<int64_t, Json> bindings;
  if (const Json& al = member(aliases, "aliases"); al.is_array()) {
    for (const auto& b : al) {
      Json& group = bindings[num(b, "model_id")];
      // A fresh map entry is a null value; it becomes an array before its first binding is added.
      if (!group.is_array()) group = Json::array();
      group.push_back(b);
    }
  }
  const Json& tallies = member(argalias, "tallies");
  const Json& drift = member(argalias, "drift");

  std::string text;
  for (const auto& m : list) {
    // Two keys are in use: budgets and capabilities are looked up by "provider/name", drift
    // tallies and bands by the id written as a decimal string.
    const std::string key = str(m, "provider_name") + "/" + str(m, "name");
    const std::string id = std::to_string(num(m, "id"));
    const std::string effort = str(m, "reasoning_effort");
    const std::string roundtrip = str(m, "reasoning_roundtrip");
    const int64_t usable = num(m, "usable_context");
    const int64_t budget = num(budgets, key);
    // The contains test keeps the subscript from inserting an empty entry for a model without
    // aliases.
    const std::string labels = bindings.contains(num(m, "id")) ? aliasLabels(bindings[num(m, "id")]) : "";
    const std::string summary = argAliasSummary(member(tallies, id));
    if (!verbose) {
      std::string line = key;
      if (!effort.empty()) line += fmt::format(" (default effort {})", effort);
      // The short form leaves out "all" because it is the default; the verbose form prints
      // whichever value is set.
      if (!roundtrip.empty() && roundtrip != "all") {
        line += " (reasoning: " + roundtrip;
        if (roundtrip == "current-turn") {
          line += "; on a caching endpoint, a full-turn cache miss on every user message: the turn that just "
                  "finished is re-sent without its reasoning";
        }
        line += ")";
      }
      if (usable > 0) line += fmt::format(" (usable context: {})", usable);
      if (budget > 0) line += fmt::format(" (system-prompt budget: {} KiB)", budget);
      if (!labels.empty()) line += " aliases: " + labels;
      if (!summary.empty()) line += " (argument drift: " + summary + ")";
      text += line + "\n";
      continue;
    }
    text += "model " + key + "\n";
    vfield(text, verbose, "model", key, "the provider/model id the agent routes to");
    if (!effort.empty()) {
      vfield(text, verbose, "default effort", effort,
             "the reasoning effort sent when an alias does not override it; blank means the provider's default");
    }
    if (!labels.empty()) {
      vfield(text, verbose, "aliases", labels,
             "the aliases bound to this model, each with its effort override where it has one (an alias without one "
             "inherits the default effort)");
    }
    if (const Json& cl = member(caps, key); cl.is_array() && !cl.empty()) {
      std::string joined;
      // An entry that is not a string is joined as an empty one, since get<std::string> would
      // throw on it.
      for (const auto& cap : cl) joined += (joined.empty() ? "" : ", ") + (cap.is_string() ? cap.get<std::string>() : "");
      vfield(text, verbose, "capabilities", joined, "the model's declared capabilities (e.g. vision)");
    }
    if (int64_t cap = num(m, "max_output_tokens"); cap > 0) {
      vfield(text, verbose, "max output tokens", std::to_string(cap),
             "the cap on what one call may produce; unset means the provider client's default");
    }
    if (!roundtrip.empty()) {
      vfield(text, verbose, "reasoning round-trip", roundtrip,
             "how much of the transcript's reasoning this model is sent back (all|current-turn|last-K-rounds|none); "
             "all is the default");
    }
    if (usable > 0) {
      vfield(text, verbose, "usable context", std::to_string(usable),
             "the measured window past which the model stops following its instructions; the elision pass's "
             "headroom pressure is weighed against it, and unset means no measurement");
    }
    if (budget > 0) {
      vfield(text, verbose, "system-prompt budget", fmt::format("{} KiB", budget),
             "the bound the assembled prompt is refused — never truncated — over; unset means no declared "
             "budget, so the assembly is unlimited");
    }
    // The band breakdown below depends on this summary, so it appears only for a model with at
    // least one drifted tool.
    if (!summary.empty()) {
      vfield(text, verbose, "argument drift", summary,
             "the calls of this model that sent a foreign argument key the dispatch accepted and rewrote, by tool; "
             "the rewrite happens before the ledger write, so the count comes from the recorded substitutions, not "
             "from the stored arguments");
      const Json& tools = member(drift, id);
      for (const auto& tool : sortedToolNames(tools)) {
        text += fmt::format("    {} by prompt size:\n", tool);
        // The names come from this same object, so the key exists; a const subscript with an
        // absent key would be undefined behavior.
        const Json& buckets = tools[tool];
        if (!buckets.is_array()) continue;
        for (const auto& b : buckets) {
          int64_t calls = num(b, "Calls");
          // Empty bands are skipped, which also keeps the percentage below from dividing by zero.
          if (calls == 0) continue;
          int64_t drifted = num(b, "Drifted");
          // With 3 drifted of 40 calls in the 8000 to 32000 band the line reads "8-32k  3/40
          // 7.5%".
          text += fmt::format("      {}  {}/{}  {:.1f}%\n", driftBandLabel(b), drifted, calls,
                              100.0 * static_cast<double>(drifted) / static_cast<double>(calls));
        }
      }
    }
  }
  return dropLastNewline(std::move(text));
}

// ---- aliases ----

Result<std::string> ModelAliasSet(const Context& ctx, Caller& c, const Args& args) {
  if (args.size() != 2) return Fail(UsageError("usage: model alias set <alias> <provider>/<name>[/<effort>]"));
  // The target is parsed before the alias is checked, so when both are malformed the error is
  // about the target.
  auto path = parseModelPath(args[1]);
  if (!path) return Fail(path.error());
  if (!validAlias(args[0])) return Fail(UsageError(fmt::format("invalid alias {} (want [A-Za-z0-9._:+-]+)", Quote(args[0]))));
  auto out = call(ctx, c, "model.alias.set",
                  Json{{"alias", args[0]}, {"provider_name", path->provider}, {"name", path->name}, {"effort", path->effort}});
  if (!out) return Fail(out.error());
  // The effort and target shown are those of the answer, and an empty effort leaves out the
  // suffix.
  std::string effort = str(*out, "effort");
  std::string head = fmt::format("alias {} -> {}/{}", str(*out, "alias"), str(*out, "provider_name"), str(*out, "model_name"));
  if (!effort.empty()) return head + fmt::format(" (effort {})", effort);
  return head;
}

Result<std::string> ModelAliasRm(const Context& ctx, Caller& c, const Args& args) {
  if (args.size() != 1) return Fail(UsageError("usage: model alias rm <alias>"));
  auto out = call(ctx, c, "model.alias.rm", Json{{"alias", args[0]}});
  if (!out) return Fail(out.error());
  return fmt::format("alias {} unbound", args[0]);
}

// Unlike ModelList, which groups aliases under their model, this gives one entry per binding in
// the answer's order.
Result<std::string> ModelAliasList(const Context& ctx, Caller& c, bool verbose) {
  auto out = call(ctx, c, "model.alias.list", std::nullopt);
  if (!out) return Fail(out.error());
  const Json& list = member(*out, "aliases");
  if (!list.is_array() || list.empty()) return std::string("no aliases bound");
  std::string text;
  for (const auto& b : list) {
    const std::string target = str(b, "provider_name") + "/" + str(b, "model_name");
    const std::string effort = str(b, "effort");
    if (!verbose) {
      // Pads the alias to eight columns so the targets line up; a longer alias is not cut and
      // pushes its target to the right.
      text += fmt::format("{:<8} {}", str(b, "alias"), target);
      if (!effort.empty()) text += fmt::format(" (effort {})", effort);
      text += "\n";
      continue;
    }
    text += "alias " + str(b, "alias") + "\n";
    vfield(text, verbose, "alias", str(b, "alias"), "the routing alias name");
    vfield(text, verbose, "model", target, "the model this alias routes to");
    if (!effort.empty()) {
      vfield(text, verbose, "effort", effort, "the alias's reasoning-effort override; blank means the model's default");
    }
  }
  return dropLastNewline(std::move(text));
}

}  // namespace kiv::verbs
