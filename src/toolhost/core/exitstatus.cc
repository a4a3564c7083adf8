// The masked exit-status warning: a small scanner splits a shell script into statements, and a
// final statement that cannot fail after real work ('make; echo done') earns a warning.
#include "toolhost/core/exitstatus.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "prompt/prompt.h"
#include "toolhost/core/internal.h"

namespace kiv::toolhost {

namespace {

// Serves both sides of the test in maskedFinalStatement: the last statement must be one of these,
// and at least one earlier statement must not be.
bool noOpCommand(std::string_view c) {
  return c == "true" || c == ":" || c == "echo" || c == "printf";
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The views point into s, so the text must outlive them. Quotes mean nothing here: "my tool" in
// quotes comes out as two words.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !isBlank(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Walks the script once, gathering raw text, quotes included, in cur. next is the separator that
// came before that text, and quote, sub and tick record which construct the position is inside.
struct stmtScan {
  std::string_view text;
  std::vector<statement> out;
  std::string cur;
  std::string next;
  char quote = 0;
  int sub = 0;
  bool tick = false;

  // Pairs the gathered text with the separator before it, then keeps sep for the statement that
  // follows. 'make; echo done' gives {"", "make"} and {";", "echo done"}. Empty statements are
  // stored too.
  void close(std::string sep) {
    out.push_back({next, std::string(TrimSpace(cur))});
    cur.clear();
    next = std::move(sep);
  }

  // The separator at position i and its length, or an empty separator.
  std::pair<std::string, size_t> separatorAt(size_t i) const {
    char c = text[i];
    char nx = i + 1 < text.size() ? text[i + 1] : 0;
    if (c == '\n' || c == ';') return {";", 1};
    if (c == '&') {
      if (nx == '&') return {"&&", 2};
      // An ampersand touching '>' belongs to a redirection, as in '2>&1' or '&>log', and must not
      // split the command. Length 0 tells run to treat it as ordinary text.
      if (nx == '>' || (i > 0 && text[i - 1] == '>')) return {"", 0};
      return {"&", 1};
    }
    if (c == '|') {
      if (nx == '|') return {"||", 2};
      return {"|", 1};
    }
    return {"", 0};
  }

  // A '#' opens a comment only at the start of a word, so 'a#b' stays whole.
  static bool wordStart(std::string_view t, size_t i) {
    if (i == 0) return true;
    char p = t[i - 1];
    return p == '\t' || p == '\n' || p == ' ' || p == '&' || p == '(' || p == ')' || p == ';' ||
           p == '|';
  }

  // The order of the branches matters: quotes, backticks, escapes and substitutions are dealt with
  // first, so a separator is looked for only at the top level of the script.
  void run() {
    size_t i = 0;
    while (i < text.size()) {
      char c = text[i];
      char nx = i + 1 < text.size() ? text[i + 1] : 0;
      // A backslash is literal in single quotes, so nothing but the next single quote ends them.
      if (quote == '\'') {
        cur.push_back(c);
        if (c == '\'') quote = 0;
        ++i;
        continue;
      }
      if (quote == '"') {
        // The escaped pair is copied whole, otherwise the quote in \" would end the string.
        if (c == '\\' && i + 1 < text.size()) {
          cur.push_back(c);
          cur.push_back(nx);
          i += 2;
          continue;
        }
        if (c == '$' && nx == '(') {
          ++sub;
        } else if (c == ')' && sub > 0) {
          --sub;
        } else if (c == '"') {
          quote = 0;
        }
        cur.push_back(c);
        ++i;
        continue;
      }
      if (tick) {
        cur.push_back(c);
        if (c == '`') tick = false;
        ++i;
        continue;
      }
      if (c == '\\' && i + 1 < text.size()) {
        cur.push_back(c);
        cur.push_back(nx);
        i += 2;
        continue;
      }
      if (c == '\'' || c == '"') {
        quote = c;
        cur.push_back(c);
        ++i;
        continue;
      }
      if (c == '`') {
        tick = true;
        cur.push_back(c);
        ++i;
        continue;
      }
      if (c == '$' && nx == '(') {
        ++sub;
        cur.push_back(c);
        cur.push_back(nx);
        i += 2;
        continue;
      }
      if (c == ')' && sub > 0) {
        --sub;
        cur.push_back(c);
        ++i;
        continue;
      }
      // Text within $( ) is copied unsplit: 'x=$(a; b)' is one statement.
      if (sub > 0) {
        cur.push_back(c);
        ++i;
        continue;
      }
      if (c == '#' && wordStart(text, i)) {
        // Stops at the newline, not past it, so the newline still ends the statement before the
        // comment.
        size_t nl = text.find('\n', i);
        i = nl == std::string_view::npos ? text.size() : nl;
        continue;
      }
      if (auto [sep, n] = separatorAt(i); n > 0) {
        close(sep);
        i += n;
        continue;
      }
      cur.push_back(c);
      ++i;
    }
    // The last statement has no separator after it, so it is closed here. 'make;' therefore ends
    // with an empty statement, which maskedFinalStatement passes over.
    close("");
  }
};

}  // namespace

std::vector<statement> statements(std::string_view script) {
  stmtScan s;
  s.text = script;
  s.run();
  return std::move(s.out);
}

// Reduces the first word to its last path element, so '/bin/echo hi' gives "echo". Blank text
// gives an empty string, which callers read as no command.
std::string statementCommand(std::string_view text) {
  auto w = words(text);
  if (w.empty()) return {};
  std::string_view first = w[0];
  while (first.size() > 1 && first.back() == '/') first.remove_suffix(1);
  if (first == "/") return "/";
  size_t slash = first.rfind('/');
  if (slash != std::string_view::npos) first = first.substr(slash + 1);
  return std::string(first);
}

// Looks only at the statements ahead of the first real command: 'set -e; make' counts, while
// 'make; set -e' does not, since make has already run without it.
bool errexitSet(const std::vector<statement>& before) {
  for (const auto& st : before) {
    auto w = words(st.text);
    if (w.empty()) continue;
    if (w[0] == "set") {
      for (size_t k = 1; k < w.size(); ++k) {
        if (w[k] == "errexit") return true;
        // Finds the letter anywhere in a cluster of flags, as in '-eu' or '-xe'.
        if (w[k].size() > 0 && w[k][0] == '-' && w[k].find('e') != std::string_view::npos)
          return true;
      }
      continue;
    }
    if (!noOpCommand(statementCommand(st.text))) return false;
  }
  return false;
}

std::string maskedFinalStatement(std::string_view script) {
  auto st = statements(script);
  int last = -1;
  for (int k = static_cast<int>(st.size()) - 1; k >= 0; --k) {
    if (!statementCommand(st[k].text).empty()) {
      last = k;
      break;
    }
  }
  // Index 0 means nothing ran before the final command, and -1 that the script has no command at
  // all.
  if (last <= 0) return {};
  std::string final_cmd = statementCommand(st[last].text);
  if (!noOpCommand(final_cmd)) return {};
  const std::string& sep = st[last].sep;
  // After '&&' the final command runs only on success, so an earlier failure remains the script's
  // status.
  if (sep == "&&") return {};
  std::vector<statement> before(st.begin(), st.begin() + last);
  // errexit ends the script at a failing statement only when ';' follows it. The left side of '||'
  // is exempt from it, so 'set -e; make || true' still yields "true".
  if (sep == ";" && errexitSet(before)) return {};
  // At least one earlier statement must do real work: 'echo a; echo b' hides nothing.
  for (const auto& b : before) {
    std::string c = statementCommand(b.text);
    if (!c.empty() && !noOpCommand(c)) return final_cmd;
  }
  return {};
}

std::string maskedExitStatusWarning(std::string_view tool, std::string_view args) {
  if (tool != "shell" && tool != "project-command") return {};
  auto v = json::Parse(args);
  if (!v || !v->is_object()) return {};
  auto it = v->find("cmd");
  if (it == v->end() || !(it->is_string() || it->is_null())) return {};
  // Null has to leave here, because get<std::string>() throws on it.
  if (it->is_null()) return {};
  std::string final_cmd = maskedFinalStatement(it->get<std::string>());
  if (final_cmd.empty()) return {};
  return prompt::ExitStatusWarning({.Final = final_cmd});
}

// The shell is matched by its last path element, so /bin/bash counts as bash. Arguments after the
// script are ignored.
std::string MaskedJobFinalStatement(const std::vector<std::string>& argv) {
  if (argv.size() < 3 || argv[1] != "-c") return {};
  std::string_view base = argv[0];
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos)
    base = base.substr(slash + 1);
  if (base != "sh" && base != "bash" && base != "dash" && base != "ksh" && base != "zsh") return {};
  return maskedFinalStatement(argv[2]);
}

}  // namespace kiv::toolhost
