// The local login verbs: `auth`, `login` and `gen-auth` work on the per-user database directly,
// without a server connection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <fmt/core.h>

#include "base/flags.h"
#include "base/format.h"
#include "base/osfile.h"
#include "cmd/kiv-agent/entry.h"
#include "cmd/kiv-agent/loginstore.h"
#include "db/core/db.h"
#include "db/config/server_identity.h"
#include "netcfg/blob.h"
#include "netcfg/cert.h"
#include "netcfg/endpoint.h"
#include "netcfg/hostport.h"

namespace kiv::cmd {

namespace {

constexpr std::string_view kAuthUsage = "usage: auth list | auth del <alias> | auth default <alias>";
constexpr std::string_view kLoginUsage =
    "usage: login [<file>]  add a server from its login blob (the output of `kiv-agent gen-auth` on the server's "
    "account), read from the file or pasted on standard input";
constexpr std::string_view kGenAuthUsage =
    "usage: gen-auth  print this user's server login blob, for `kiv-agent login` on a client's account";

// Stored text as a terminal should see it: unchanged when every rune prints, else quoted with
// escapes, so an entry an older build stored unchecked cannot drive the terminal.
std::string shown(std::string_view s) {
  for (std::string_view rest = s; !rest.empty();) {
    DecodedRune r = DecodeRune(rest);
    if (!IsPrint(r.rune) || (r.rune == U'\uFFFD' && r.width == 1)) return Quote(s);
    rest.remove_prefix(r.width);
  }
  return std::string(s);
}

Result<std::string> authListText(const Context& ctx, db::DB& db) {
  auto entries = db::ListAuthEntries(db, ctx);
  if (!entries) return Fail(entries.error());
  if (entries->empty()) {
    DBLoginStore store(db);
    auto ep = netcfg::Resolve(ctx, &store, "");
    if (!ep) return Fail(ep.error());
    return fmt::format("no named servers; using the default at {}", shown(ep->URL));
  }
  std::string out;
  for (const auto& e : *entries) {
    out += fmt::format("{} {} {}\n", e.IsDefault ? " *" : "  ", PadRight(shown(e.Alias), 16), shown(e.Host));
  }
  out += "\n* = default (what a bare 'kiv-agent client' connects to)";
  return out;
}

constexpr std::string_view kTooLarge = "larger than 64 KiB; a login blob is five short lines";

// A blob file must be a regular file of bounded size. Anything else is refused before a byte is
// read: a directory reads as nothing, a FIFO may never end, a device may never stop.
Result<std::string> readBlobFile(const std::string& name) {
  auto refuse = [&](std::string_view why) { return Fail(Errorf("read {}: {}", name, why)); };
  auto kind = [&](const struct stat& st) -> Result<void> {
    if (S_ISDIR(st.st_mode)) return refuse("is a directory, not a login blob file");
    if (!S_ISREG(st.st_mode)) {
      return refuse("not a regular file (to pass a blob through a pipe, give it to 'kiv-agent login' on standard "
                    "input)");
    }
    if (static_cast<uint64_t>(st.st_size) > netcfg::kMaxBlobBytes) return refuse(kTooLarge);
    return {};
  };
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return Fail(Errorf("read {}: open {}: {}", name, name, std::strerror(errno)));
  if (auto ok = kind(st); !ok) return Fail(ok.error());
  // Opened without blocking, so that a FIFO swapped in after the check cannot hold the open.
  auto f = osfile::OpenRegular(name, &st);
  if (!f) {
    if (f.error().NotRegular()) {
      struct stat found {};
      found.st_mode = f.error().mode;
      return Fail(kind(found).error());
    }
    if (f.error().call == "open") {
      return Fail(Errorf("read {}: open {}: {}", name, name, std::strerror(f.error().err)));
    }
    return Fail(Errorf("read {}: {}", name, std::strerror(f.error().err)));
  }
  if (auto ok = kind(st); !ok) return Fail(ok.error());
  // A byte more than a blob may hold means the input is not a blob.
  std::string text;
  if (auto r = osfile::ReadUpTo(f->get(), netcfg::kMaxBlobBytes + 1, text); !r) {
    return Fail(Errorf("read {}: {}", name, std::strerror(r.error())));
  }
  if (text.size() > netcfg::kMaxBlobBytes) return Fail(Errorf("read {}: {}", name, kTooLarge));
  return text;
}

Result<std::string> readBlob(const std::vector<std::string>& words, std::istream& in) {
  if (!words.empty()) return readBlobFile(words[0]);
  std::string text;
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > netcfg::kMaxBlobBytes) return Fail(Errorf("read blob from stdin: {}", kTooLarge));
  }
  if (in.bad()) return Fail(Errorf("read blob from stdin: {}", std::strerror(errno)));
  if (TrimSpace(text).empty()) {
    return Fail(std::string(
        "no blob given — paste the output of 'kiv-agent gen-auth' (or pass a file: login <file>)"));
  }
  return text;
}

int fail(std::ostream& err, const Error& e) {
  err << "kiv-agent: " << e.message() << "\n";
  return 1;
}

int usage(std::ostream& err, std::string_view text) {
  err << text << "\n";
  return 2;
}

int runAuth(const Context& ctx, db::DB& db, const std::vector<std::string>& words, std::ostream& out,
            std::ostream& err) {
  if (words.empty()) return usage(err, kAuthUsage);
  const std::string& sub = words[0];
  if (sub == "list") {
    auto text = authListText(ctx, db);
    if (!text) return fail(err, text.error());
    out << *text << "\n";
    return 0;
  }
  if (sub == "del" || sub == "rm" || sub == "delete") {
    if (words.size() < 2) return usage(err, "usage: auth del <alias>");
    if (auto st = db::DeleteAuthEntry(db, ctx, words[1]); !st) return fail(err, st.error());
    out << "forgot server " << Quote(words[1]) << "\n";
    return 0;
  }
  if (sub == "default") {
    if (words.size() < 2) return usage(err, "usage: auth default <alias>");
    if (auto st = db::SetDefaultAuthEntry(db, ctx, words[1]); !st) return fail(err, st.error());
    out << "default server is now " << Quote(words[1]) << "\n";
    return 0;
  }
  return usage(err, kAuthUsage);
}

int runLogin(const Context& ctx, db::DB& db, const std::vector<std::string>& words, std::istream& in,
             std::ostream& out, std::ostream& err) {
  auto text = readBlob(words, in);
  if (!text) return fail(err, text.error());
  auto blob = netcfg::ParseBlob(*text);
  if (!blob) {
    err << "kiv-agent: bad login blob: " << blob.error().message() << "\n";
    return 1;
  }
  // Every server's blob names its port; without one a client would dial 443 without a word,
  // where no server of this program listens unless someone put it there.
  if (!netcfg::WritesPort(blob->Host)) {
    err << "kiv-agent: bad login blob: blob field \"host\" has no port — a server's blob names host:port, as "
           "'kiv-agent gen-auth' prints it (to dial port 443 on purpose, write host:443)\n";
    return 1;
  }
  db::AuthEntry e;
  e.Alias = blob->Alias;
  e.Host = blob->Host;
  e.Token = blob->Token;
  e.Fingerprint = blob->Fingerprint;
  // A login of an alias already kept replaces that entry's host, token and fingerprint: it says so.
  const bool replaces = db::AuthEntryByAlias(db, ctx, e.Alias).has_value();
  auto stored = db::AddAuthEntry(db, ctx, e);
  if (!stored) return fail(err, stored.error());
  out << (replaces ? "replaced server " : "added server ") << Quote(stored->Alias)
      << (replaces ? " with the blob's host, token and fingerprint" : "");
  if (stored->IsDefault) {
    out << (replaces ? " (the default)\n" : " (now the default)\n");
  } else {
    out << " (use 'kiv-agent auth default " << shown(stored->Alias) << "' to make it the default)\n";
  }
  return 0;
}

int runGenAuth(const Context& ctx, db::DB& db, std::ostream& out, std::ostream& err) {
  auto cfg = db::GetServerConfig(db, ctx);
  if (!cfg) {
    if (Is(cfg.error(), db::ErrNotFound)) {
      err << "kiv-agent: no server configured for this user — run 'kiv-agent server' first (first run sets it up)\n";
      return 1;
    }
    return fail(err, cfg.error());
  }
  auto fp = netcfg::Fingerprint(cfg->CertPEM);
  if (!fp) return fail(err, fp.error());
  netcfg::Blob blob{cfg->Alias, cfg->Host, cfg->Token, *fp};
  // What `login` would refuse is not printed: it could carry escapes to this terminal too.
  if (auto st = netcfg::CheckBlob(blob); !st) {
    return fail(err, Wrap("the server identity in the per-user DB makes a bad login blob", st.error()));
  }
  out << blob.String();
  return 0;
}

}  // namespace

int RunLocal(const Context& ctx, const std::string& db_path, const std::string& verb,
             const std::vector<std::string>& words, std::istream& in, std::ostream& out, std::ostream& err) {
  const std::string_view usage_text = verb == "auth" ? kAuthUsage : verb == "login" ? kLoginUsage : kGenAuthUsage;
  if (flags::HelpAmong(words)) {
    out << usage_text << "\n" << std::flush;
    return flags::kExitDone;
  }
  // The words are judged before anything is opened: a flag is no file name.
  if (verb == "login" && !words.empty() && words[0].size() > 1 && words[0][0] == '-') {
    err << "kiv-agent: login: unknown flag " << Quote(words[0]) << "\n" << usage_text << "\n";
    return flags::kExitMisused;
  }
  if (verb == "gen-auth" && !words.empty()) {
    err << "kiv-agent: gen-auth takes no arguments, got " << Quote(words[0]) << "\n" << usage_text << "\n";
    return flags::kExitMisused;
  }
  auto opened = db::DB::Open(db_path);
  if (!opened) return fail(err, opened.error());
  std::unique_ptr<db::DB> db = std::move(*opened);
  int status = 0;
  if (verb == "auth") {
    status = runAuth(ctx, *db, words, out, err);
  } else if (verb == "login") {
    status = runLogin(ctx, *db, words, in, out, err);
  } else {
    status = runGenAuth(ctx, *db, out, err);
  }
  out.flush();
  if (auto st = db->Close(); !st && status == 0) return fail(err, st.error());
  return status;
}

}  // namespace kiv::cmd
