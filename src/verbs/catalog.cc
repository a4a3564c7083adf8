/*
 * Turns the server's answers about tool hosts and the model catalogue into text for the shell.
 * Verbs that take arguments check them first, so a usage error costs no request. Each verb then
 * makes one call, hands a failure back as it came, and reads the answer leniently, with missing
 * members as empty or 0. The tool-host listing joins live registrations and stored records by
 * name, since a host can be in either or both. Nothing is kept between calls.
 */
#include "verbs/catalog.h"

#include <time.h>

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "verbs/answers.h"
#include "verbs/models.h"

namespace kiv::verbs {
namespace {

using namespace answers;

// Hours:minutes:seconds of a Unix-ms time on this machine's clock.
std::string localClock(int64_t unix_ms) {
  // Whole seconds are enough for the clock, so the milliseconds are dropped: 1500 becomes 1.
  time_t secs = static_cast<time_t>(unix_ms / 1000);
  struct tm tm {};
  // localtime_r returns null when the time cannot be expressed as a date, and a placeholder is
  // shown instead.
  if (localtime_r(&secs, &tm) == nullptr) return "??:??:??";
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Counts characters, not bytes, so that padding lines up for names outside ASCII: a two-byte é
// counts as 1.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    size_t w = DecodeRune(s).width;
    // A width of 0 still removes one byte, otherwise the loop would never end.
    s.remove_prefix(w == 0 ? 1 : w);
    ++n;
  }
  return n;
}

}  // namespace

std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  // For é and width 3 the count is 1, so two blanks are added. A text already at or past the width
  // is returned unchanged.
  for (size_t n = runeCount(s); n < width; ++n) out += ' ';
  return out;
}

Result<HostListing> hostList(const Context& ctx, Caller& c) {
  auto out = CallFor(ctx, c, "toolhost.list", std::nullopt);
  if (!out) return Fail(out.error());
  HostListing l;
  // Member returns a reference into the answer or to a shared empty value, so the answer must
  // outlive the loop. A missing or mistyped list leaves its map empty without an error.
  if (const Json& hosts = Member(*out, "hosts"); hosts.is_array()) {
    for (const auto& h : hosts) {
      LiveHost r{Str(h, "name"),  Str(h, "hostname"),     Str(h, "username"), Num(h, "pid"),
                 Num(h, "since"), Str(h, "git_identity"), Str(h, "version"), Str(h, "confinement")};
      l.live[r.name] = r;
    }
  }
  if (const Json& recs = Member(*out, "records"); recs.is_array()) {
    for (const auto& r : recs) {
      // Stored records carry the unix user as "user", while live registrations carry it as
      // "username".
      HostPin p{Str(r, "name"), Str(r, "hostname"), Str(r, "user")};
      l.records[p.name] = p;
    }
  }
  return l;
}

std::string hostPinText(const HostPin& p) {
  // A record with no user and hostname box reads as any@box.
  return fmt::format("{}@{}", p.user.empty() ? "any" : p.user, p.hostname.empty() ? "any" : p.hostname);
}

Result<std::string> ToolHostList(const Context& ctx, Caller& c, bool verbose) {
  auto l = hostList(ctx, c);
  if (!l) return Fail(l.error());
  if (l->live.empty() && l->records.empty()) return std::string("no tool hosts registered");
  // The set merges both lists in sorted order without repeats: live b with records a and b gives
  // a, then b.
  std::set<std::string> names;
  for (const auto& [name, h] : l->live) names.insert(name);
  for (const auto& [name, r] : l->records) names.insert(name);
  std::string text;
  for (const auto& name : names) {
    auto live = l->live.find(name);
    auto rec = l->records.find(name);
    // Each name came from one of the two maps, so at least one of these is true. A host that is
    // not live therefore has a record, which is why the text below can call it recorded.
    const bool is_live = live != l->live.end(), has_rec = rec != l->records.end();
    if (!verbose) {
      // The two extra blanks keep a name of 28 or more characters apart from what follows.
      std::string line = padRight(name, 28) + "  ";
      if (is_live) {
        const LiveHost& h = live->second;
        line += fmt::format("{}@{} (pid {}, since {})", h.username, h.hostname, h.pid, localClock(h.since));
        line += h.git_identity.empty()
                    ? "  NO git identity — this host's commits will fail (set one as its unix user: git config "
                      "--global user.name/user.email)"
                    : "  identity " + h.git_identity;
        line += h.version.empty() ? "  build not reported" : "  build " + h.version;
        line += h.confinement.empty() ? "  confinement not reported" : "  " + h.confinement;
      } else {
        line += "recorded, not connected";
      }
      line += has_rec ? "  record pins " + hostPinText(rec->second)
                      : "  no record yet (the next registration creates one)";
      text += line + "\n";
      // The short form is complete at this point, and the rest of the loop body builds the verbose
      // form.
      continue;
    }
    text += "tool-host " + name + "\n";
    vfield(text, true, "name", name, "the name the host announces itself under");
    if (is_live) {
      const LiveHost& h = live->second;
      vfield(text, true, "hostname", h.hostname, "the machine the host runs on");
      vfield(text, true, "username", h.username, "the unix user the host runs as");
      vfield(text, true, "pid", std::to_string(h.pid), "the host's process id");
      vfield(text, true, "since", localClock(h.since), "when the host registered (client-local clock)");
      // An empty value is shown as a dash so the field does not look cut off, and the explanation
      // beside it says what empty means.
      vfield(text, true, "build", h.version.empty() ? "-" : h.version,
             "the build the host was started from, as `kiv-agent version` prints it there; empty = the host "
             "reported none");
      vfield(text, true, "git identity", h.git_identity.empty() ? "-" : h.git_identity,
             "the git identity (name <email>) the host's unix user has configured, empty = commits will fail");
      vfield(text, true, "confinement", h.confinement.empty() ? "-" : h.confinement,
             "what keeps the host's git, shell and project-command processes to their write level: the "
             "kernel's Landlock (its ABI), or only the words of each call when the kernel has none");
    } else {
      vfield(text, true, "state", "recorded, not connected",
             "the host is not registered right now: a session routed here is refused until it registers");
    }
    if (has_rec) {
      vfield(text, true, "record pins", hostPinText(rec->second),
             "the machine and unix user a host registering under this name must report (empty = not pinned)");
    } else {
      vfield(text, true, "record", "(none)", "no record yet: the next host to register under the name creates one");
    }
  }
  return DropLastNewline(std::move(text));
}

Result<std::string> ToolHostSet(const Context& ctx, Caller& c, const Args& args) {
  // An empty value still counts as an argument, so it has to be given explicitly.
  if (args.size() != 3) return Fail(UsageError("usage: tool-host set <name> <field> <value>"));
  const std::string &name = args[0], &field = args[1], &value = args[2];
  if (field != "hostname" && field != "user") {
    return Fail(UsageError(fmt::format("unknown tool host field {} (want hostname or user)", Quote(field))));
  }
  auto out = CallFor(ctx, c, "toolhost.set", Json{{"name", name}, {"field", field}, {"value", value}});
  if (!out) return Fail(out.error());
  // The reply is worded from the record the server returned, not from the value typed, so it shows
  // what was stored.
  HostPin rec{Str(*out, "name"), Str(*out, "hostname"), Str(*out, "user")};
  const std::string now = field == "hostname" ? rec.hostname : rec.user;
  if (!now.empty()) {
    return fmt::format("tool host {}: {} now {} (record pins {})", Quote(name), field, now, hostPinText(rec));
  }
  return fmt::format(
      "tool host {}: {} unpinned — a host registering under the name is accepted on any machine as any user "
      "(name-only trust)",
      Quote(name), field);
}

Result<std::string> ToolHostForget(const Context& ctx, Caller& c, const Args& args) {
  if (args.size() != 1) return Fail(UsageError("usage: tool-host forget <name>"));
  auto out = CallFor(ctx, c, "toolhost.forget", Json{{"name", args[0]}});
  // Only success or failure matters here, and the content of the answer is not read.
  if (!out) return Fail(out.error());
  return fmt::format("forgot tool host {} — the next host to register under the name creates a fresh record",
                     Quote(args[0]));
}

Result<std::string> CatalogList(const Context& ctx, Caller& c, const Args& args) {
  if (!args.empty()) return Fail(UsageError("usage: catalog list"));
  auto out = CallFor(ctx, c, "catalog.list", std::nullopt);
  if (!out) return Fail(out.error());
  const Json& providers = Member(*out, "providers");
  const Json& models = Member(*out, "models");
  // The type is tested before the emptiness, so a mistyped member counts as having no blocks. An
  // empty section is left out, and the plain sentence appears only when both are empty.
  const bool have_p = providers.is_array() && !providers.empty();
  const bool have_m = models.is_array() && !models.empty();
  if (!have_p && !have_m) return std::string("the catalog carries no blocks");
  // One name column per section: the longest name in bytes, then two blanks.
  auto columnWidth = [](const Json& rows) {
    size_t w = 0;
    for (const auto& r : rows) w = std::max(w, Str(r, "name").size());
    return w;
  };
  // The width must be at least the name's length, or the unsigned subtraction wraps to a huge
  // count. Callers ensure this by measuring the same rows they print. With a longest name of 6, a
  // name of 4 gets 4 blanks and one of 6 gets 2.
  auto pad = [](const std::string& name, size_t width) { return name + std::string(width + 2 - name.size(), ' '); };
  std::string text;
  if (have_p) {
    text += "providers:\n";
    const size_t w = columnWidth(providers);
    for (const auto& p : providers) {
      std::vector<std::string> keys = Strs(p, "models");
      // Stands when the provider's model list is absent, empty or holds no texts.
      std::string model_text = "no model blocks under it";
      if (!keys.empty()) {
        model_text = "models: ";
        for (size_t i = 0; i < keys.size(); ++i) model_text += (i ? ", " : "") + keys[i];
      }
      const std::string kind = Str(p, "kind");
      text += fmt::format("  {}{}  {}  last checked {}\n", pad(Str(p, "name"), w), kind.empty() ? "-" : kind,
                          model_text, Str(p, "last_checked"));
    }
  }
  if (have_m) {
    text += "models:\n";
    const size_t w = columnWidth(models);
    for (const auto& m : models) {
      const int64_t usable = Num(m, "usable_context");
      // A count of 0 also covers an absent or mistyped member, so it prints as a dash and not as a
      // limit of zero.
      text += fmt::format("  {}{}  last checked {}\n", pad(Str(m, "name"), w),
                          usable == 0 ? std::string("-") : fmt::format("usable_context {}", usable),
                          Str(m, "last_checked"));
    }
  }
  return DropLastNewline(std::move(text));
}

Result<std::string> CatalogShow(const Context& ctx, Caller& c, const Args& args) {
  // The size test comes first, so args[0] exists when it is read. A leading dash is refused so
  // that a mistyped option is not looked up as a catalogue key.
  if (args.size() != 1 || args[0].starts_with("-")) return Fail(UsageError("usage: catalog show <provider-or-model>"));
  auto out = CallFor(ctx, c, "catalog.show", Json{{"key", args[0]}});
  if (!out) return Fail(out.error());
  // One trailing newline is dropped because the staleness line brings its own, which keeps a blank
  // line from appearing between them.
  std::string text = DropLastNewline(Str(*out, "yaml"));
  // The staleness note is optional and is added only when the answer holds an object for it.
  if (const Json& st = Member(*out, "staleness"); st.is_object()) {
    text += fmt::format("\nstaleness ({}): {}", Str(st, "state"), Str(st, "note"));
    if (const std::string by = Str(st, "provider"); !by.empty()) text += " — observed by " + by;
  }
  return text;
}

}  // namespace kiv::verbs
