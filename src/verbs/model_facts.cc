#include "verbs/model_facts.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/format.h"
#include "db/config/models.h"
#include "verbs/answers.h"
#include "verbs/models.h"

namespace kiv::verbs {
namespace {

using namespace answers;

constexpr std::string_view kCostUsage =
    "usage: model cost <provider>/<name> <input rate> <cache-read rate> <cache-write rate> <output rate> <currency "
    "symbol> [<1-hour cache-write rate>]";
constexpr std::string_view kServingUsage =
    "usage: model serving <provider>/<name> [<context> <output-cap> [sampler...]] | model serving <provider>/<name> "
    "clear";
constexpr std::string_view kCapUsage = "usage: model cap <provider>/<name> <cap> | model cap rm <provider>/<name> <cap>";

Error usage(std::string_view text) { return UsageError(std::string(text)); }

template <size_t N>
std::string joined(const std::array<std::string_view, N>& items, std::string_view sep) {
  std::string out;
  for (auto s : items) out += (out.empty() ? "" : std::string(sep)) + std::string(s);
  return out;
}

// A decimal integer as the standard parser reads one: an optional sign, then digits only.
std::optional<int64_t> parseInt(const std::string& w) {
  if (w.empty()) return std::nullopt;
  size_t i = (w[0] == '+' || w[0] == '-') ? 1 : 0;
  if (i == w.size()) return std::nullopt;
  for (size_t k = i; k < w.size(); ++k) {
    if (w[k] < '0' || w[k] > '9') return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(w.c_str(), &end, 10);
  if (errno == ERANGE || end != w.c_str() + w.size()) return std::nullopt;
  return v;
}

// The optional second word of a setter: absent or empty is 0, else an integer of 0 or more.
std::optional<int64_t> nonNegative(const Args& args) {
  if (args.size() < 2 || args[1].empty()) return 0;
  auto v = parseInt(args[1]);
  if (!v || *v < 0) return std::nullopt;
  return v;
}

std::string names(const Json& m) { return Str(m, "provider_name") + "/" + Str(m, "name"); }

Json target(const ModelPath& p) { return Json{{"provider_name", p.provider}, {"name", p.name}}; }

}  // namespace

std::string formatG6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

Result<double> parseRate(const std::string& word) {
  // A real number as a float parser takes one: the whole word, decimal or exponent form.
  if (word.empty() || std::isspace(static_cast<unsigned char>(word[0]))) return Fail(usage(kCostUsage));
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(word.c_str(), &end);
  if (end != word.c_str() + word.size() || errno == ERANGE || std::isnan(v) || std::isinf(v)) {
    return Fail(usage(kCostUsage));
  }
  // strtod also reads hexadecimal floats, which a rate never is.
  if (word.find_first_of("xX") != std::string::npos) return Fail(usage(kCostUsage));
  return v;
}

std::string formatCost(const Json& row) {
  const std::string cur = Str(row, "currency");
  std::string hour;
  if (auto it = row.find("cache_write_1h"); it != row.end() && it->is_number()) {
    hour = fmt::format(", {}{}/M 1-hour cache write", cur, formatG6(it->get<double>()));
  }
  return fmt::format("{}/{}: {}{}/M in, {}{}/M cache read, {}{}/M cache write{}, {}{}/M out ({})",
                     Str(row, "provider_name"), Str(row, "model_name"), cur, formatG6(Real(row, "input")), cur,
                     formatG6(Real(row, "cache_read")), cur, formatG6(Real(row, "cache_write")), hour, cur,
                     formatG6(Real(row, "output")), cur);
}

Result<Json> modelCosts(const Context& ctx, Caller& c) {
  auto out = CallFor(ctx, c, "model.cost.list", std::nullopt);
  if (!out) return Fail(out.error());
  const Json& rows = Member(*out, "costs");
  return rows.is_array() ? rows : Json::array();
}

std::string formatModelCapabilities(const Json& answer) {
  std::vector<std::string> caps = Strs(answer, "capabilities");
  const std::string who = Str(answer, "provider") + "/" + Str(answer, "name");
  if (caps.empty()) return fmt::format("model {}: no capabilities", who);
  std::string out = fmt::format("model {} capabilities:", who);
  for (const auto& cap : caps) out += "\n  " + cap;
  return out;
}

Result<std::string> ModelCost(const Context& ctx, Caller& c, const Args& args) {
  if (!args.empty() && args[0] == "list") {
    if (args.size() != 1) return Fail(usage(kCostUsage));
    auto rows = modelCosts(ctx, c);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return std::string("no model costs set");
    std::string out;
    for (const auto& r : *rows) out += (out.empty() ? "" : "\n") + formatCost(r);
    return out;
  }
  if (!args.empty() && args[0] == "show") {
    if (args.size() != 2) return Fail(usage(kCostUsage));
    auto path = parseModelPath(args[1]);
    if (!path) return Fail(path.error());
    auto rows = modelCosts(ctx, c);
    if (!rows) return Fail(rows.error());
    for (const auto& r : *rows) {
      if (Str(r, "provider_name") == path->provider && Str(r, "model_name") == path->name) return formatCost(r);
    }
    return Fail(Errorf("no cost set for {}/{}", path->provider, path->name));
  }
  if (args.size() != 6 && args.size() != 7) return Fail(usage(kCostUsage));
  auto path = parseModelPath(args[0]);
  if (!path) return Fail(path.error());
  double rates[5] = {};
  for (size_t i = 0; i < 5; ++i) {
    if (i == 4 && args.size() != 7) break;
    auto r = parseRate(args[i == 4 ? 6 : 1 + i]);
    if (!r) return Fail(r.error());
    if (*r < 0) return Fail(UsageError("rates must be non-negative"));
    rates[i] = *r;
  }
  if (args[5].size() != 1) {
    return Fail(UsageError(fmt::format("currency {} must be one single-byte symbol, such as $",
                                       Quote(args[5]))));
  }
  Json params = target(*path);
  params["input"] = rates[0];
  params["cache_read"] = rates[1];
  params["cache_write"] = rates[2];
  params["output"] = rates[3];
  params["currency"] = args[5];
  if (args.size() == 7) params["cache_write_1h"] = rates[4];
  auto out = CallFor(ctx, c, "model.cost", std::move(params));
  if (!out) return Fail(out.error());
  return "cost for " + formatCost(*out);
}

Result<std::string> ModelEffort(const Context& ctx, Caller& c, const Args& args) {
  if (args.empty() || args.size() > 2) return Fail(usage("usage: model effort <provider>/<name> [effort]"));
  auto path = parseModelPath(args[0]);
  if (!path) return Fail(path.error());
  const std::string effort = args.size() == 2 ? args[1] : "";
  if (!effort.empty() && !db::ValidReasoningEffort(effort)) {
    return Fail(UsageError(fmt::format("invalid reasoning effort {} (valid: {})", Quote(effort),
                                       joined(db::ReasoningEfforts, " | "))));
  }
  Json params = target(*path);
  params["effort"] = effort;
  auto out = CallFor(ctx, c, "model.effort", std::move(params));
  if (!out) return Fail(out.error());
  if (!effort.empty()) return fmt::format("model {} reasoning effort: {}", names(*out), Str(*out, "reasoning_effort"));
  return fmt::format("model {} uses the provider's default reasoning effort", names(*out));
}

Result<std::string> ModelMaxTokens(const Context& ctx, Caller& c, const Args& args) {
  if (args.empty() || args.size() > 2) return Fail(usage("usage: model max-tokens <provider>/<name> [tokens]"));
  auto path = parseModelPath(args[0]);
  if (!path) return Fail(path.error());
  auto v = nonNegative(args);
  if (!v) {
    return Fail(UsageError(
        fmt::format("max-tokens must be a non-negative integer (0 = the client's default), got {}", Quote(args[1]))));
  }
  Json params = target(*path);
  params["max_output_tokens"] = *v;
  auto out = CallFor(ctx, c, "model.maxtokens", std::move(params));
  if (!out) return Fail(out.error());
  if (int64_t n = Num(*out, "max_output_tokens"); n != 0) return fmt::format("model {} max output tokens: {}", names(*out), n);
  return fmt::format("model {} uses the provider client's default output cap", names(*out));
}

Result<std::string> ModelRoundtrip(const Context& ctx, Caller& c, const Args& args) {
  if (args.size() != 2) {
    return Fail(usage("usage: model roundtrip <provider>/<name> <all|current-turn|last-K-rounds|none>"));
  }
  auto path = parseModelPath(args[0]);
  if (!path) return Fail(path.error());
  if (!db::ValidReasoningRoundtrip(args[1])) {
    return Fail(UsageError(fmt::format("invalid reasoning roundtrip {} (valid: {})", Quote(args[1]),
                                       joined(db::ReasoningRoundtrips, " | "))));
  }
  Json params = target(*path);
  params["policy"] = args[1];
  auto out = CallFor(ctx, c, "model.roundtrip", std::move(params));
  if (!out) return Fail(out.error());
  const std::string policy = Str(*out, "reasoning_roundtrip");
  std::string text = fmt::format("model {} sends back reasoning: {}", names(*out), policy);
  if (policy == "current-turn") {
    text += " — on a caching endpoint, a full-turn cache miss on every user message: the turn that just finished is "
            "re-sent without its reasoning";
  }
  return text;
}

Result<std::string> ModelUsableContext(const Context& ctx, Caller& c, const Args& args) {
  if (args.empty() || args.size() > 2) return Fail(usage("usage: model usable-context <provider>/<name> [tokens]"));
  auto path = parseModelPath(args[0]);
  if (!path) return Fail(path.error());
  auto v = nonNegative(args);
  if (!v) {
    return Fail(UsageError(
        fmt::format("usable context must be a non-negative integer (0 = none measured), got {}", Quote(args[1]))));
  }
  Json params = target(*path);
  params["tokens"] = *v;
  auto out = CallFor(ctx, c, "model.usablecontext", std::move(params));
  if (!out) return Fail(out.error());
  if (int64_t n = Num(*out, "usable_context"); n != 0) return fmt::format("model {} usable context: {} tokens", names(*out), n);
  return fmt::format("model {} has no measured usable context window", names(*out));
}

Result<std::string> ModelBudget(const Context& ctx, Caller& c, const Args& args) {
  if (args.empty() || args.size() > 2) return Fail(usage("usage: model budget <provider>/<name> [kib]"));
  auto path = parseModelPath(args[0]);
  if (!path) return Fail(path.error());
  auto v = nonNegative(args);
  if (!v) {
    return Fail(UsageError(fmt::format(
        "system-prompt budget must be a non-negative integer of KiB (0 = no declared budget), got {}", Quote(args[1]))));
  }
  Json params = target(*path);
  params["kib"] = *v;
  auto out = CallFor(ctx, c, "model.budget", std::move(params));
  if (!out) return Fail(out.error());
  if (int64_t n = Num(*out, "max_system_prompt_kib"); n != 0) {
    return fmt::format("model {} system-prompt budget: {} KiB", names(*out), n);
  }
  return fmt::format("model {} has no declared system-prompt budget: its assembled prompt is not bounded", names(*out));
}

Result<std::string> ModelServing(const Context& ctx, Caller& c, const Args& args) {
  if (args.empty()) return Fail(usage(kServingUsage));
  auto path = parseModelPath(args[0]);
  if (!path) return Fail(path.error());
  Json params = target(*path);
  if (args.size() == 2 && args[1] == "clear") {
    params["clear"] = true;
    params["context"] = 0;
    params["output_cap"] = 0;
    params["sampler"] = "";
    auto out = CallFor(ctx, c, "model.serving", std::move(params));
    if (!out) return Fail(out.error());
    return fmt::format("model {} records no serving settings", names(*out));
  }
  if (args.size() < 3) return Fail(usage(kServingUsage));
  auto context = parseInt(args[1]);
  if (!context || *context <= 0) {
    return Fail(UsageError(fmt::format(
        "context must be a positive integer (the window the server runs the model with), got {}", Quote(args[1]))));
  }
  auto cap = parseInt(args[2]);
  if (!cap || *cap <= 0) {
    return Fail(UsageError(
        fmt::format("output cap must be a positive integer (the cap one response is cut at), got {}", Quote(args[2]))));
  }
  const std::string sampler = JoinWords(args, 3);
  params["context"] = *context;
  params["output_cap"] = *cap;
  params["sampler"] = sampler;
  auto out = CallFor(ctx, c, "model.serving", std::move(params));
  if (!out) return Fail(out.error());
  // The answer's settings say whether a sampler was kept; the figures printed are the ones sent.
  bool names_sampler = false;
  if (auto parsed = Json::parse(Str(*out, "serving"), nullptr, /*allow_exceptions=*/false); parsed.is_object()) {
    names_sampler = !Str(parsed, "sampler").empty();
  }
  if (names_sampler) {
    return fmt::format("model {} serving: context {}, output cap {}, sampler {}", names(*out), *context, *cap, sampler);
  }
  return fmt::format("model {} serving: context {}, output cap {}", names(*out), *context, *cap);
}

Result<std::string> modelCap(const Context& ctx, Caller& c, const Args& args) {
  if (args.size() < 2) return Fail(usage(kCapUsage));
  const bool remove = args[0] == "rm" && args.size() > 2;
  const std::string& word = remove ? args[1] : args[0];
  const std::string& cap = remove ? args[2] : args[1];
  auto path = parseModelPath(word);
  if (!path) return Fail(path.error());
  if (!path->effort.empty()) {
    return Fail(
        UsageError(fmt::format("model cap does not take an effort: {} has a third path segment", Quote(word))));
  }
  if (!validAlias(cap)) {
    return Fail(UsageError(fmt::format("invalid capability {} (want [A-Za-z0-9._:+-]+)", Quote(cap))));
  }
  auto out = CallFor(ctx, c, remove ? "model.cap.rm" : "model.cap.add",
                     Json{{"provider", path->provider}, {"name", path->name}, {"cap", cap}});
  if (!out) return Fail(out.error());
  return formatModelCapabilities(*out);
}

}  // namespace kiv::verbs
