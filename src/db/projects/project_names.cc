// Project names (paths of [A-Za-z0-9._-] segments) and the names a project's env may set.
#include <fmt/core.h>

#include "base/format.h"
#include "db/projects/projects.h"

namespace kiv::db {

namespace {

// Plain ASCII ranges, so the answer does not depend on the locale. The slash is absent from the
// set: ValidProjectName splits on it first and passes in segment characters.
bool NameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

// ---- names ----

Status ValidProjectName(std::string_view name) {
  // An empty name gets its own message; without this test it would reach the loop as one empty
  // segment and be reported as a malformed path.
  if (name.empty()) return Fail(Error("project name is required"));
  size_t start = 0;
  // One pass per segment. "a/b" gives "a", then "b", where find returns npos and ends the loop.
  // "/a", "a//b" and "a/" each produce an empty segment and fail; for "a/" start equals the
  // length, where substr still returns an empty view.
  while (true) {
    size_t end = name.find('/', start);
    std::string_view seg = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty()) {
      return Fail(Errorf(
          "project name {} is not a path: empty segment (want segments of [A-Za-z0-9._-] joined by /)", Quote(name)));
    }
    for (size_t i = 0; i < seg.size();) {
      if (NameChar(seg[i])) {
        ++i;
        continue;
      }
      // The message quotes the whole offending character. An ASCII byte is its own rune; from 0x80
      // up the UTF-8 sequence is decoded, so that a two-byte letter is not shown as half a
      // character.
      DecodedRune r{static_cast<char32_t>(static_cast<unsigned char>(seg[i])), 1};
      if (static_cast<unsigned char>(seg[i]) >= 0x80) r = DecodeRune(seg.substr(i));
      std::string ch;
      AppendRune(ch, r.rune);
      return Fail(
          Errorf("project name {} is not a path: {} is not in [A-Za-z0-9._-] (want segments of [A-Za-z0-9._-] "
                 "joined by /)",
                 Quote(name), Quote(ch)));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return Ok();
}

// Cuts at the last slash: "a/b/c" gives "a/b", and "a" gives nullopt, meaning a root. It does not
// validate, so the result is a proper project name when the input already passed ValidProjectName.
std::optional<std::string> ParentProjectName(std::string_view name) {
  size_t i = name.rfind('/');
  if (i == std::string_view::npos) return std::nullopt;
  return std::string(name.substr(0, i));
}

Error BuiltinProjectError(std::string_view name) {
  return Errorf("project {} is built-in and cannot be re-created", Quote(name));
}

Error projectAlreadyExists(std::string_view name) {
  std::string q = Quote(name);
  return Errorf("project {} already exists; project show {} prints it and project set {} <field> <value> changes it",
                q, q, q);
}

// The shape is checked before the reserved names and suffixes, so the later tests work on a
// non-empty name of ASCII letters, digits and underscores.
Status ValidEnvName(std::string_view name) {
  bool ok = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) ok = false;
  }
  if (!ok) return Fail(Errorf("env name {} is not in [A-Za-z_][A-Za-z0-9_]*", Quote(name)));
  // The prefix test is case-sensitive: "KIV_X" is refused here, "kiv_x" goes on to the next
  // checks.
  if (name.starts_with("KIV_")) {
    return Fail(Errorf("env name {} is kiv-agent's own (KIV_SESSION_ID, KIV_JOB_NOTIFY)", Quote(name)));
  }
  if (name == "TMPDIR" || name == "TMP" || name == "TEMP") {
    return Fail(Errorf(
        "env name {} is the session scratch's: kiv-agent sets it per session, so a project's value would be "
        "overridden and mislead",
        Quote(name)));
  }
  // Suffixes are compared in upper case, so "github_token" is refused like "GITHUB_TOKEN". The
  // leading underscore is part of the suffix: "API_KEY" is refused while "MONKEY" passes.
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view suffix : {"_TOKEN", "_PASSWORD", "_PASSWD", "_SECRET", "_KEY", "_CREDENTIALS", "_CREDENTIAL"}) {
    if (upper.ends_with(suffix)) {
      return Fail(Errorf(
          "env name {} looks like a credential; secrets do not belong here — the values print in project show and "
          "config export, and the credentials node kind is where they go",
          Quote(name)));
    }
  }
  return Ok();
}

}  // namespace kiv::db
