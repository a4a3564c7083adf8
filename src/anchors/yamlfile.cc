#include <re2/re2.h>

#include <vector>

#include <fmt/core.h>

#include "anchors/anchors.h"
#include "anchors/internal.h"
#include "structreport/structreport.h"

namespace kiv::anchors::internal {
namespace {

using catalog::YamlNode;

int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A plain scalar YAML reads as a timestamp: a date, optionally with a time ("T" and a zone, or a
// blank and no zone).
bool isTimestamp(std::string_view text) {
  static const RE2 kStamp(
      R"((\d{4})-(\d{1,2})-(\d{1,2})(?:[Tt](\d{1,2}):(\d{1,2}):(\d{1,2})(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})|)"
      R"( (\d{1,2}):(\d{1,2}):(\d{1,2})(?:\.\d+)?)?)");
  int year = 0, month = 0, day = 0;
  std::string h1, m1, s1, h2, m2, s2;
  if (!RE2::FullMatch(text, kStamp, &year, &month, &day, &h1, &m1, &s1, &h2, &m2, &s2)) return false;
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month)) return false;
  auto inRange = [](const std::string& v, int max) { return v.empty() || std::stoi(v) <= max; };
  return inRange(h1, 23) && inRange(m1, 59) && inRange(s1, 59) && inRange(h2, 23) && inRange(m2, 59) &&
         inRange(s2, 59);
}

}  // namespace

Result<YamlNode> ReadYamlFile(const std::string& path) {
  auto text = structreport::ReadRegularFile(path, kMaxAnchorFileBytes);
  if (!text) return Fail(text.error());
  auto doc = catalog::ReadYaml(*text);
  if (!doc) return Fail(Wrap(path, doc.error()));
  return doc;
}

bool IsStringKey(const YamlNode& key) {
  if (key.kind != YamlNode::Kind::kScalar || key.tag != "!!str") return false;
  if (key.plain && (key.value == "<<" || isTimestamp(key.value))) return false;
  return true;
}

std::map<size_t, const YamlNode*> AnchorIndex(const YamlNode& root) {
  std::map<size_t, const YamlNode*> index;
  std::vector<const YamlNode*> stack = {&root};
  while (!stack.empty()) {
    const YamlNode* n = stack.back();
    stack.pop_back();
    // A later definition of an anchor replaces an earlier one; aliases only look backwards, and
    // the parser numbers each definition anew, so keeping every number is enough.
    if (n->anchor != 0 && n->kind != YamlNode::Kind::kAlias) index[n->anchor] = n;
    for (const YamlNode& c : n->children) stack.push_back(&c);
  }
  return index;
}

}  // namespace kiv::anchors::internal
