#include "verbs/credentials.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/format.h"
#include "verbs/answers.h"
#include "verbs/models.h"

namespace kiv::verbs {
namespace {

using namespace answers;

constexpr std::string_view kKeyAddUsage =
    "usage: key add <service> <name> [--public name]... [--field name=value]... [- | --from-env VAR | --from-file "
    "PATH]";
// A secret is a line or a few; more than this on standard input or in a file is refused, not
// read on without bound.
constexpr size_t kMaxSecretInput = 1 << 20;

Error keyAddUsage() { return UsageError(std::string(kKeyAddUsage)); }

Result<std::string> readStdinWhole() {
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read stdin: {}", std::strerror(errno)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxSecretInput) {
      return Fail(Errorf("read stdin: more than {} bytes: a credential is a few short lines", kMaxSecretInput));
    }
  }
  return text;
}

Result<std::string> readSecretFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("read {}: {}", path, std::strerror(errno)));
  std::string text;
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxSecretInput) {
      return Fail(Errorf("read {}: more than {} bytes: a credential file holds a few short lines", path,
                         kMaxSecretInput));
    }
  }
  if (in.bad()) return Fail(Errorf("read {}: {}", path, std::strerror(errno)));
  return text;
}

// The one setter every field of `key add` goes through: no field twice, no empty value.
class FieldSet {
 public:
  Status Set(std::string_view source, const std::string& name, const std::string& value) {
    if (fields_.contains(name)) return Fail(Errorf("field {} set twice (second source: {})", Quote(name), source));
    if (value.empty()) return Fail(Errorf("{} produced an empty value for field {}", source, Quote(name)));
    fields_[name] = value;
    return Ok();
  }
  const std::map<std::string, std::string>& fields() const { return fields_; }

 private:
  std::map<std::string, std::string> fields_;
};

// The value word after a flag: present, non-empty, not itself a flag.
std::optional<std::string> flagValue(const Args& args, size_t& i) {
  if (i + 1 >= args.size()) return std::nullopt;
  const std::string& v = args[i + 1];
  if (v.empty() || v.starts_with("-")) return std::nullopt;
  ++i;
  return v;
}

std::string keyLine(const Json& c) {
  return fmt::format("{}/{}  created {}  updated {}", Str(c, "service"), Str(c, "name"),
                     credentialTime(Num(c, "created_at")), credentialTime(Num(c, "updated_at")));
}

}  // namespace

std::string credentialTime(int64_t unix_ms) { return RFC3339(unix_ms, /*local=*/false); }

// A terminal, not any character device: /dev/null is one too, and reads as empty input.
bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

Error keyAddStdinTerminalError() {
  return Error(std::string(
      "key add reads the secret from stdin, and stdin is a terminal here: pipe the value in (key add <service> "
      "<name> - < key) or use --from-env VAR / --from-file PATH"));
}

std::string firstNonEmptyLine(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string_view trimmed = TrimSpace(line);
    if (!trimmed.empty()) return std::string(trimmed);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "";
}

Result<std::string> keyAddReadWhole() {
  if (stdinIsTerminal()) return Fail(keyAddStdinTerminalError());
  auto text = readStdinWhole();
  if (!text) return Fail(text.error());
  std::string value(TrimSpace(*text));
  if (value.empty()) {
    return Fail(std::string("no secret value read from stdin: pipe the api_key value in (key add <service> <name> - "
                            "< key) or use --from-env/--from-file"));
  }
  return value;
}

Result<std::map<std::string, std::string>> parseNamedLines(std::string_view text) {
  std::map<std::string, std::string> out;
  int number = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line =
        TrimSpace(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (line.empty()) continue;
    ++number;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Fail(Errorf("stdin line {}: not a name=value line; to store the whole piped value as the api_key field "
                         "pass '-' (key add <service> <name> -), or use --from-env/--from-file",
                         number));
    }
    std::string name(line.substr(0, eq)), value(line.substr(eq + 1));
    if (name.empty()) return Fail(Errorf("stdin line {}: empty field name in a name=value line", number));
    if (value.empty()) return Fail(Errorf("stdin line {}: empty value in a name=value line", number));
    if (out.contains(name)) return Fail(Errorf("stdin line {}: a field set on an earlier line is set again", number));
    out[std::move(name)] = std::move(value);
  }
  if (out.empty()) {
    return Fail(std::string("no secret value read from stdin: pipe one name=value per line, or pass '-' to store "
                            "the whole piped value (key add <service> <name> -)"));
  }
  return out;
}

Result<std::map<std::string, std::string>> keyAddReadNamed() {
  if (stdinIsTerminal()) return Fail(keyAddStdinTerminalError());
  auto text = readStdinWhole();
  if (!text) return Fail(text.error());
  return parseNamedLines(*text);
}

Result<std::string> KeyAdd(const Context& ctx, Caller& c, const Args& args) {
  bool whole_stdin = false;
  std::optional<std::string> env_var, file_path;
  std::vector<keyField> field_words;
  std::vector<std::string> public_names, positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "-") {
      whole_stdin = true;
    } else if (w == "--field") {
      if (i + 1 >= args.size()) return Fail(keyAddUsage());
      const std::string& pair = args[++i];
      size_t eq = pair.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size()) {
        return Fail(Errorf("invalid --field {}: want name=value", Quote(pair)));
      }
      field_words.push_back(keyField{pair.substr(0, eq), pair.substr(eq + 1)});
    } else if (w == "--public") {
      auto v = flagValue(args, i);
      if (!v) return Fail(keyAddUsage());
      public_names.push_back(*v);
    } else if (w == "--from-env") {
      auto v = flagValue(args, i);
      if (!v) return Fail(keyAddUsage());
      env_var = *v;
    } else if (w == "--from-file") {
      auto v = flagValue(args, i);
      if (!v) return Fail(keyAddUsage());
      file_path = *v;
    } else if (w.starts_with("-")) {
      return Fail(keyAddUsage());
    } else {
      positional.push_back(w);
    }
  }
  if (positional.size() != 2) return Fail(keyAddUsage());
  if (int(whole_stdin) + int(env_var.has_value()) + int(file_path.has_value()) > 1) {
    return Fail(std::string("at most one secret source: '-' (the whole piped stdin as api_key), --from-env VAR or "
                            "--from-file PATH"));
  }
  auto isPublic = [&](const std::string& name) {
    return std::find(public_names.begin(), public_names.end(), name) != public_names.end();
  };
  FieldSet fields;
  for (const auto& f : field_words) {
    if (!isPublic(f.name)) {
      return Fail(Errorf("refusing --field {}: its name is not declared with --public, so its value would be a secret "
                         "written on the command line; read secret values from stdin, --from-env or --from-file",
                         f.name));
    }
    if (auto st = fields.Set("--field", f.name, f.value); !st) return Fail(st.error());
  }
  if (env_var) {
    const char* v = std::getenv(env_var->c_str());
    if (v == nullptr || *v == '\0') return Fail(Errorf("environment variable {} is empty or unset", *env_var));
    if (auto st = fields.Set("--from-env", "api_key", v); !st) return Fail(st.error());
  } else if (file_path) {
    auto text = readSecretFile(*file_path);
    if (!text) return Fail(text.error());
    std::string value = firstNonEmptyLine(*text);
    if (value.empty()) return Fail(Errorf("file {} holds no secret value", *file_path));
    if (auto st = fields.Set("--from-file", "api_key", value); !st) return Fail(st.error());
  } else if (whole_stdin) {
    auto value = keyAddReadWhole();
    if (!value) return Fail(value.error());
    if (auto st = fields.Set("-", "api_key", *value); !st) return Fail(st.error());
  } else {
    auto named = keyAddReadNamed();
    if (!named) return Fail(named.error());
    for (const auto& [name, value] : *named) {
      if (auto st = fields.Set("stdin", name, value); !st) return Fail(st.error());
    }
  }
  bool has_secret = false;
  for (const auto& [name, value] : fields.fields()) has_secret = has_secret || !isPublic(name);
  if (!has_secret) {
    return Fail(std::string("no secret field: the secret (the conventional api_key field) must come from stdin, "
                            "--from-env VAR or --from-file PATH, never from the command line"));
  }
  Json f = Json::object();
  for (const auto& [name, value] : fields.fields()) f[name] = value;
  Json params{{"service", positional[0]}, {"name", positional[1]}, {"fields", std::move(f)},
              {"public", public_names}};
  auto out = CallFor(ctx, c, "credential.add", std::move(params));
  if (!out) return Fail(out.error());
  return fmt::format("credential {}/{} stored", positional[0], positional[1]);
}

Result<std::string> KeyList(const Context& ctx, Caller& c, bool verbose) {
  auto out = CallFor(ctx, c, "credential.list", std::nullopt);
  if (!out) return Fail(out.error());
  const Json& list = Member(*out, "credentials");
  if (!list.is_array() || list.empty()) return std::string("no credentials configured");
  std::string text;
  for (const auto& cr : list) {
    if (!verbose) {
      text += keyLine(cr) + "\n";
      continue;
    }
    const std::string key = Str(cr, "service") + "/" + Str(cr, "name");
    text += "key " + key + "\n";
    vfield(text, verbose, "key", key, "the credential's service/name");
    vfield(text, verbose, "created", credentialTime(Num(cr, "created_at")), "when the credential was stored");
    vfield(text, verbose, "updated", credentialTime(Num(cr, "updated_at")), "when the credential was last changed");
  }
  return DropLastNewline(std::move(text));
}

Result<std::string> KeyShow(const Context& ctx, Caller& c, const std::string& service, const std::string& name,
                            bool verbose) {
  auto out = CallFor(ctx, c, "credential.get", Json{{"service", service}, {"name", name}});
  if (!out) return Fail(out.error());
  std::vector<std::string> secret = Strs(*out, "secret");
  std::sort(secret.begin(), secret.end());
  std::string secret_text;
  for (const auto& s : secret) secret_text += (secret_text.empty() ? "" : ", ") + s;
  std::map<std::string, std::string> pub;  // by name, in byte order
  if (const Json& p = Member(*out, "public"); p.is_object()) {
    for (auto it = p.begin(); it != p.end(); ++it) pub[it.key()] = it->is_string() ? it->get<std::string>() : "";
  }
  std::string text;
  if (!verbose) {
    text += keyLine(*out) + "\n";
    if (!secret.empty()) text += "  secret: " + secret_text + "\n";
    for (const auto& [k, v] : pub) text += fmt::format("  public: {}={}\n", k, v);
    return DropLastNewline(std::move(text));
  }
  text += fmt::format("key {}/{}\n", Str(*out, "service"), Str(*out, "name"));
  vfield(text, verbose, "service", Str(*out, "service"), "the credential service (which tool family the key belongs to)");
  vfield(text, verbose, "name", Str(*out, "name"), "the credential's name within the service");
  vfield(text, verbose, "created", credentialTime(Num(*out, "created_at")), "when the credential was stored");
  vfield(text, verbose, "updated", credentialTime(Num(*out, "updated_at")), "when the credential was last changed");
  if (!secret.empty()) {
    vfield(text, verbose, "secret", secret_text,
           "the secret field names; values are never read back");
  }
  for (const auto& [k, v] : pub) vfield(text, verbose, "public", k + "=" + v, "a public field and its value (not secret)");
  return DropLastNewline(std::move(text));
}

Result<std::string> KeyRm(const Context& ctx, Caller& c, const std::string& service, const std::string& name) {
  auto out = CallFor(ctx, c, "credential.delete", Json{{"service", service}, {"name", name}});
  if (!out) return Fail(out.error());
  return fmt::format("credential {}/{} removed", service, name);
}

Result<std::string> KeyShowArgs(const Context& ctx, Caller& c, const Args& args) {
  constexpr std::string_view kUsage = "usage: key show [-v|--verbose] <service> <name>";
  bool verbose = false;
  std::vector<std::string> pos;
  for (const auto& w : args) {
    if (w == "-v" || w == "--verbose") {
      verbose = true;
    } else if (w.starts_with("-")) {
      return Fail(UsageError("unknown flag: " + w + " (usage: key show [-v|--verbose] <service> <name>)"));
    } else {
      pos.push_back(w);
    }
  }
  if (pos.size() != 2) return Fail(UsageError(std::string(kUsage)));
  return KeyShow(ctx, c, pos[0], pos[1], verbose);
}

Result<std::string> KeyRmArgs(const Context& ctx, Caller& c, const Args& args) {
  if (args.size() != 2) return Fail(UsageError("usage: key rm <service> <name>"));
  return KeyRm(ctx, c, args[0], args[1]);
}

}  // namespace kiv::verbs
