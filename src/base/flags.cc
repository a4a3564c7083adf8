/*
 * Parses command-line words into variables owned by the caller. String, Bool and Int register a
 * flag with its target and write the default there; Parse then looks up each flag word with find
 * and stores its value through set. Words after the flags end up in rest_, and the names of flags
 * given in given_, which IsSet searches. Registration has to come before Parse, and the targets
 * must stay valid until it returns.
 */
#include "base/flags.h"

#include <algorithm>
#include <charconv>
#include <ostream>

#include <fmt/core.h>

#include "base/format.h"

namespace kiv::flags {

int ParseFailed(const Error& err, std::string_view usage, std::ostream& out, std::ostream& err_out) {
  if (Is(err, ErrHelp)) {
    out << usage << std::flush;
    return kExitDone;
  }
  err_out << err.message() << "\n" << usage << std::flush;
  return kExitMisused;
}

bool IsHelpWord(std::string_view word) { return word == "-h" || word == "-help" || word == "--help"; }

bool HelpAmong(const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    if (w == "--") return false;
    if (IsHelpWord(w)) return true;
  }
  return false;
}

namespace {

Result<bool> parseBool(std::string_view v) {
  // Only these exact spellings count; "yes" or "tRUE" is a parse error.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto t : kTrue)
    if (v == t) return true;
  for (auto f : kFalse)
    if (v == f) return false;
  return Fail(std::string("parse error"));
}

Result<int64_t> parseInt(std::string_view v) {
  std::string_view digits = v;
  // std::from_chars reads a leading minus but not a plus, so one plus is dropped first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec == std::errc::result_out_of_range) {
    return Fail(std::string(digits.empty() ? "parse error" : "value out of range"));
  }
  // p must reach the end: "12x" stops at the 'x' and is refused.
  if (ec != std::errc() || p != digits.data() + digits.size()) return Fail(std::string("parse error"));
  return n;
}

}  // namespace

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  // The target is kept as an untyped pointer; the Type stored beside it tells set which cast is
  // right, so the two must always match.
  flags_.push_back({std::move(name), Type::kString, target, std::move(def), std::move(usage)});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), Type::kBool, target, def ? "true" : "false", std::move(usage)});
}

void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), Type::kInt, target, std::to_string(def), std::move(usage)});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  // With a name registered twice, the first entry is the one found.
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

bool FlagSet::IsSet(std::string_view name) const {
  return std::find(given_.begin(), given_.end(), name) != given_.end();
}

Status FlagSet::set(Flag& f, std::string_view value) {
  switch (f.type) {
    case Type::kString:
      *static_cast<std::string*>(f.target) = std::string(value);
      break;
    case Type::kBool: {
      auto b = parseBool(value);
      // A refused value leaves the target as it was, and the flag is not recorded as given.
      if (!b) return Fail(Errorf("invalid boolean value {} for -{}: {}", Quote(value), f.name, b.error().message()));
      *static_cast<bool*>(f.target) = *b;
      break;
    }
    case Type::kInt: {
      auto n = parseInt(value);
      if (!n) return Fail(Errorf("invalid value {} for flag -{}: {}", Quote(value), f.name, n.error().message()));
      *static_cast<int64_t*>(f.target) = *n;
      break;
    }
  }
  // A repeated flag adds its name again, which IsSet does not mind, and the last value wins.
  given_.push_back(f.name);
  return Ok();
}

// Targets are written as the words are read, so when a later word fails, the flags before it have
// already taken effect.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  rest_.clear();
  // Set when the flags end at a word that is no flag: the words from there on are arguments, and
  // a help word among them still asks for the usage.
  bool at_argument = false;
  while (i < args.size()) {
    const std::string& s = args[i];
    // Tested before the dash, so a stop word such as "-v" is not looked up as a flag. at_argument
    // stays false here and after "--", which leaves out the help search below.
    if (std::find(stop_words_.begin(), stop_words_.end(), s) != stop_words_.end()) break;
    // An empty word or a lone "-" counts as an argument.
    if (s.size() < 2 || s[0] != '-') {
      at_argument = true;
      break;
    }
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    // "---x" leaves "-x" and "-=x" leaves "=x", neither of which is a name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(Errorf("bad flag syntax: {}", s));
    }
    ++i;
    std::string_view value;
    bool has_value = false;
    // Only the first '=' splits, so "-db=a=b" gives db the value "a=b". has_value tells "-db=", an
    // empty value, from "-db", which takes the next word.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Flag* f = find(name);
    if (f == nullptr) {
      // Reached only when find failed, so a defined "help" or "h" flag is treated like any other.
      if (name == "help" || name == "h") return Fail(ErrHelp);
      return Fail(Errorf("flag provided but not defined: -{}", name));
    }
    // A boolean never takes the next word: "-detach false" sets detach to true, and "false" then
    // ends the flags as an argument.
    if (f->type == Type::kBool) {
      if (auto st = set(*f, has_value ? value : "true"); !st) return st;
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return Fail(Errorf("flag needs an argument: -{}", name));
      // The next word is taken whatever it looks like, even when it starts with a dash or is a
      // stop word.
      value = args[i++];
    }
    if (auto st = set(*f, value); !st) return st;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (at_argument && !args_elsewhere_) {
    for (const std::string& w : rest_) {
      if (w == "--") break;
      // One or two dashes are stripped before the lookup, so a help word naming a defined flag is
      // no request. rest_ is already filled when ErrHelp is returned.
      if (IsHelpWord(w) && find(std::string_view(w).substr(w.starts_with("--") ? 2 : 1)) == nullptr) {
        return Fail(ErrHelp);
      }
    }
  }
  return Ok();
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  // Sorts pointers, which leaves the registration order in flags_ alone.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->type == Type::kString) out += " string";
    if (f->type == Type::kInt) out += " int";
    out += "\n    \t" + f->usage;
    // An empty, false or 0 default is not shown; an Int default of 5 adds " (default 5)", and
    // string defaults are quoted.
    bool zero = f->def.empty() || f->def == "false" || f->def == "0";
    if (!zero) out += f->type == Type::kString ? fmt::format(" (default {})", Quote(f->def)) : fmt::format(" (default {})", f->def);
    out += "\n";
  }
  return out;
}

}  // namespace kiv::flags
