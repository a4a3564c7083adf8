// The neutral answer shapes of the forge tool: the mappers from a forge's own JSON, the key lists
// `fields` may name, and the writer with its field filter.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "toolhost/forge/forge.h"

namespace kiv::toolhost {

using json::Sorted;
using json::Value;

namespace {

// Looser than ForgeFlag: a number counts too, so 1 is true and 0 or 0.0 false. Text is false, even
// "true", and so are null and a missing key.
bool boolean(const Sorted& obj, std::string_view key) {
  const Sorted* v = ForgeMember(obj, key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_float()) return v->get<double>() != 0;
  if (v->is_number()) return v->get<int64_t>() != 0 || v->get<uint64_t>() != 0;
  return false;
}


}  // namespace

// Gives a pointer into obj, so it must not outlive obj or a change to it. A key holding null
// yields a pointer to a null value, not nullptr, which is why callers test the type as well.
const Sorted* ForgeMember(const Sorted& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Anything but a string, null included, becomes "", so mapped text fields always hold a string.
std::string ForgeText(const Sorted& obj, std::string_view key) {
  const Sorted* v = ForgeMember(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool ForgeFlag(const Sorted& obj, std::string_view key) {
  const Sorted* v = ForgeMember(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Reads a number without ever overflowing: what does not fit is clamped to the nearest int64_t, a
// fraction is cut (7.9 gives 7), and NaN, text or a missing key gives 0. A result of 0 can
// therefore mean "absent".
int64_t NormInt(const Sorted& obj, std::string_view key) {
  const Sorted* v = ForgeMember(obj, key);
  if (!v) return 0;
  // Unsigned has to be tested first, because the JSON library's is_number_integer is true for
  // unsigned values as well.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::isnan(d)) return 0;
    // The bound is 2^63 as a double, one above the largest int64_t. Casting a double at or beyond
    // it would be undefined, so the limits are returned instead.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

// Accepts nullptr and non-objects and still writes all three keys, so an author can be read
// without checking that it exists.
Value NormUser(const Sorted* v) {
  Value u = Value::object();
  bool obj = v && v->is_object();
  u["login"] = obj ? ForgeText(*v, "login") : "";
  u["name"] = obj ? ForgeText(*v, "full_name") : "";
  u["id"] = obj ? NormInt(*v, "id") : 0;
  return u;
}

// The number is the one field an issue must have; everything else falls back to an empty value.
kiv::Result<Value> MapIssue(const Sorted& obj) {
  if (!obj.is_object()) return Fail(std::string("normalize issue: response is not an object"));
  if (!obj.contains("number")) return Fail(std::string("normalize issue: no number field"));
  Value is = Value::object();
  is["number"] = NormInt(obj, "number");
  is["title"] = ForgeText(obj, "title");
  is["state"] = ForgeText(obj, "state");
  const Sorted* body = ForgeMember(obj, "body");
  // Unlike the other texts, a body that is absent or not a string stays null, so it can be told
  // from an empty one.
  is["body"] = body && body->is_string() ? Value(body->get<std::string>()) : Value(nullptr);
  is["url"] = ForgeText(obj, "html_url");
  is["author"] = NormUser(ForgeMember(obj, "user"));
  Value assignees = Value::array();
  if (const Sorted* list = ForgeMember(obj, "assignees"); list && list->is_array()) {
    for (const auto& item : *list) {
      if (item.is_object()) assignees.push_back(NormUser(&item));
    }
  }
  // The single assignee is used only if the list gave nobody, so a forge that sends both does not
  // produce a duplicate.
  if (assignees.empty()) {
    if (const Sorted* one = ForgeMember(obj, "assignee"); one && one->is_object()) {
      assignees.push_back(NormUser(one));
    }
  }
  is["assignees"] = std::move(assignees);
  Value labels = Value::array();
  if (const Sorted* list = ForgeMember(obj, "labels"); list && list->is_array()) {
    for (const auto& item : *list) {
      Value l = Value::object();
      if (item.is_object()) {
        l["name"] = ForgeText(item, "name");
        l["color"] = ForgeText(item, "color");
      } else if (item.is_string()) {
        // Labels may come as bare names; these get an empty color to keep one shape. Entries that
        // are neither object nor string are skipped.
        l["name"] = item.get<std::string>();
        l["color"] = "";
      } else {
        continue;
      }
      labels.push_back(std::move(l));
    }
  }
  is["labels"] = std::move(labels);
  is["comments"] = NormInt(obj, "comments");
  is["created_at"] = ForgeText(obj, "created_at");
  is["updated_at"] = ForgeText(obj, "updated_at");
  const Sorted* pr = ForgeMember(obj, "pull_request");
  // The marker's presence decides, not its content: an empty object makes it a pull, null does
  // not.
  is["is_pull"] = pr != nullptr && !pr->is_null();
  return is;
}

namespace {
Value mapRef(const Sorted& obj, std::string_view key) {
  Value r = Value::object();
  const Sorted* v = ForgeMember(obj, key);
  bool o = v && v->is_object();
  r["ref"] = o ? ForgeText(*v, "ref") : "";
  r["sha"] = o ? ForgeText(*v, "sha") : "";
  return r;
}
}  // namespace

// Starts from the issue shape and adds the pull's own keys, so a change to MapIssue shows here
// too, its errors included.
kiv::Result<Value> MapPull(const Sorted& obj) {
  auto is = MapIssue(obj);
  if (!is) return is;
  Value p = std::move(*is);
  // Overrides MapIssue, which looks for a pull_request member.
  p["is_pull"] = true;
  p["head"] = mapRef(obj, "head");
  p["base"] = mapRef(obj, "base");
  p["merged"] = boolean(obj, "merged");
  p["mergeable"] = boolean(obj, "mergeable");
  p["draft"] = boolean(obj, "draft");
  return p;
}

Value MapComment(const Sorted& obj) {
  Value c = Value::object();
  c["id"] = NormInt(obj, "id");
  c["author"] = NormUser(ForgeMember(obj, "user"));
  c["body"] = ForgeText(obj, "body");
  c["created_at"] = ForgeText(obj, "created_at");
  return c;
}

// Both file and path are filled from the same member, and line comes from position; 0 means no
// line is known.
Value MapReviewComment(const Sorted& obj) {
  Value c = MapComment(obj);
  c["file"] = ForgeText(obj, "path");
  c["line"] = NormInt(obj, "position");
  c["path"] = ForgeText(obj, "path");
  return c;
}

Value MapReview(const Sorted& obj) {
  Value r = Value::object();
  r["id"] = NormInt(obj, "id");
  r["author"] = NormUser(ForgeMember(obj, "user"));
  r["state"] = ForgeText(obj, "state");
  r["body"] = ForgeText(obj, "body");
  r["submitted_at"] = ForgeText(obj, "submitted_at");
  // Left empty for PullReviewsWithComments to fill; approvals from GitLab keep it so.
  r["comments"] = Value::array();
  return r;
}

Value MapRepo(const Sorted& obj) {
  Value r = Value::object();
  r["name"] = ForgeText(obj, "name");
  // The owner may be plain text or an object; in an object the login wins and full_name is used if
  // it is empty.
  std::string owner;
  if (const Sorted* o = ForgeMember(obj, "owner")) {
    if (o->is_string()) {
      owner = o->get<std::string>();
    } else if (o->is_object()) {
      owner = ForgeText(*o, "login");
      if (owner.empty()) owner = ForgeText(*o, "full_name");
    }
  }
  r["owner"] = owner;
  r["default_branch"] = ForgeText(obj, "default_branch");
  r["url"] = ForgeText(obj, "html_url");
  return r;
}

// Takes message and author name from the top level first and from the nested commit object only
// where they are empty. The login and id come from the top-level author alone.
Value MapCommit(const Sorted& obj) {
  Value author = NormUser(ForgeMember(obj, "author"));
  std::string message = ForgeText(obj, "message");
  if (const Sorted* c = ForgeMember(obj, "commit"); c && c->is_object()) {
    if (message.empty()) message = ForgeText(*c, "message");
    if (author["name"].get<std::string>().empty()) {
      if (const Sorted* ca = ForgeMember(*c, "author"); ca && ca->is_object()) {
        author["name"] = ForgeText(*ca, "name");
      }
    }
  }
  Value m = Value::object();
  m["sha"] = ForgeText(obj, "sha");
  m["message"] = message;
  m["author"] = std::move(author);
  std::string created = ForgeText(obj, "created_at");
  if (created.empty()) created = ForgeText(obj, "created");
  m["created_at"] = created;
  return m;
}

namespace {

// The keys each shape writes, in writing order; a shape held inside another is spelled out.
const std::vector<std::string> kIssueKeys = {"number", "title",    "state",      "body",
                                             "url",    "author",   "assignees",  "labels",
                                             "comments", "created_at", "updated_at", "is_pull"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& verbShapes() {
  // Built on first use and deliberately not freed, so the returned references stay valid until the
  // process ends, even during static destruction.
  static const auto* m = [] {
    auto pull = concat(kIssueKeys, {"head", "base", "merged", "mergeable", "draft"});
    auto* r = new std::map<std::string, std::vector<std::string>, std::less<>>{
        {"discover", sorted({"type", "api_version", "api_base", "default_branch", "backend"})},
        {"get-pull", sorted(concat(pull, {"comment_list", "truncated", "cap"}))},
        {"get-issue", sorted(concat(kIssueKeys, {"comment_list", "truncated", "cap"}))},
        {"list-pulls", sorted(pull)},
        {"list-repos", sorted({"name", "owner", "default_branch", "url"})},
        {"list-issues", sorted(kIssueKeys)},
        {"current-user", sorted({"login", "name", "id"})},
        {"get-pull-diff", sorted({"number", "diff", "truncated", "cap"})},
        {"get-pull-files", sorted({"file", "status", "additions", "deletions"})},
        {"get-pull-checks", sorted({"pull", "sha", "state", "checks", "deadline_hit"})},
        {"get-pull-commits", sorted({"sha", "message", "author", "created_at"})},
        {"list-pull-reviews",
         sorted({"id", "author", "state", "body", "submitted_at", "comments"})},
        {"get-issue-timeline", sorted({"id", "type", "actor", "created_at"})},
        {"list-pull-comments",
         sorted({"id", "author", "body", "created_at", "file", "line", "path"})},
        {"list-issue-comments", sorted({"id", "author", "body", "created_at"})},
    };
    return r;
  }();
  return *m;
}

}  // namespace

// Lists the keys `fields` may name for a verb, sorted; nullopt means the verb has no entry. The
// lists repeat what the mappers write, so a key added to a mapper must be added here by hand.
std::optional<std::vector<std::string>> ForgeVerbShapeFields(std::string_view verb, bool query) {
  // With a query the issues carry a smaller shape, so its five keys replace the full list.
  if (verb == "list-issues" && query) {
    return sorted({"number", "title", "state", "labels", "assignees"});
  }
  auto it = verbShapes().find(verb);
  if (it == verbShapes().end()) return std::nullopt;
  return it->second;
}

kiv::Result<std::string> MarshalShape(const Value& v) { return json::Encode(v); }

// Filters the top level only: a kept key brings its whole value. With fields id and comments, each
// review in a list keeps those two, and the comments stay complete. A name that matches nothing is
// ignored; an empty list of fields means no filter.
kiv::Result<std::string> MarshalWithFields(const Value& v, const std::vector<std::string>& fields) {
  if (fields.empty()) return MarshalShape(v);
  std::set<std::string, std::less<>> keep(fields.begin(), fields.end());
  auto generic = json::ParseSorted(json::Encode(v));
  if (!generic) return Fail(Wrap("forge: filter decode", generic.error()));
  auto keepObject = [&](const Sorted& o) {
    Sorted out = Sorted::object();
    for (auto it = o.begin(); it != o.end(); ++it) {
      if (keep.count(it.key())) out[it.key()] = it.value();
    }
    return out;
  };
  Sorted out;
  if (generic->is_object()) {
    out = keepObject(*generic);
  } else if (generic->is_array()) {
    out = Sorted::array();
    // In a list the filter applies to each object; other elements pass unchanged, so the length
    // stays the same.
    for (const auto& item : *generic) out.push_back(item.is_object() ? keepObject(item) : item);
  } else {
    out = std::move(*generic);
  }
  return json::Encode(out);
}

}  // namespace kiv::toolhost
