/*
 * Loads questions whose answers are pinned to one spot in a file, finds that spot in a source tree
 * and grades free-text answers. Load turns JSON into questions and passes them through
 * ValidateQuestion, whose rules the later steps rely on. Resolve joins the file to a root and
 * searches it in the way the anchor's kind asks for, returning the text or path found. Grade
 * compares an answer with the question and a literal given by its caller, and Version reduces a
 * question set to a short hash. Nothing is kept between calls apart from fixed regexes and field
 * tables.
 */
#include "anchors/anchors.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "anchors/internal.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/jsonrecord.h"
#include "structreport/goparse.h"
#include "structreport/structreport.h"

namespace kiv::anchors {
namespace {

using catalog::YamlNode;

RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);  // bytes in, bytes out: any line is matchable
  return o;
}

const RE2& symbolRe() {
  static const RE2 re("^[A-Za-z_][A-Za-z0-9_]*$", latin1());
  return re;
}
const RE2& headingRe() {
  static const RE2 re("^(#{1,6}) (.+?)[ \t]*$", latin1());
  return re;
}
// Needs a blank before the hashes, so "Intro ##" loses its closing run while "C#" keeps its hash.
const RE2& closingHeadingRe() {
  static const RE2 re("[ \t]+#+$", latin1());
  return re;
}

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Joins root and a relative path, dropping "." segments and doubled separators (and folding
// ".." lexically, which validated questions never hold).
std::string joinClean(const std::string& root, std::string_view rel) {
  // With root "repo" and rel "./docs//a.md" the joined text is "repo/./docs//a.md" and the result
  // "repo/docs/a.md".
  std::string joined = root.empty() ? std::string(rel) : root + "/" + std::string(rel);
  bool absolute = joined.starts_with("/");
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    // There are three cases for "..": it removes a real segment before it, it vanishes at the top
    // of an absolute path, and it is kept in a relative path that has nothing left to remove.
    if (seg == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (seg == ".." && absolute) {
      continue;
    } else {
      parts.push_back(seg);
    }
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

Result<std::string> readFile(const std::string& path) {
  return structreport::ReadRegularFile(path, kMaxAnchorFileBytes);
}

// The key and the text after it ("[2][0]..."), or why the segment cannot be a path step.
Result<std::pair<std::string_view, std::string_view>> splitYAMLKey(std::string_view segment) {
  // For "items[2][0]" the key is "items" and the rest "[2][0]". Without a bracket, substr up to
  // npos takes the whole segment. A segment that starts with a bracket has an empty key and is
  // refused, so a list at the document root has no address.
  size_t bracket = segment.find('[');
  std::string_view key = segment.substr(0, bracket);
  std::string_view rest = bracket == std::string_view::npos ? std::string_view() : segment.substr(bracket);
  if (key.empty()) return Fail(Errorf("empty key in segment {}", Quote(segment)));
  if (TrimSpace(key) != key) return Fail(Errorf("key {} has leading or trailing space", Quote(key)));
  if (key.find(']') != std::string_view::npos) {
    return Fail(Errorf("key {} contains ']'; a key holding '.','[' or ']' cannot be addressed as a yaml-path, say "
                       "it with a text anchor",
                       Quote(key)));
  }
  return std::pair{key, rest};
}

// A decimal with an optional sign that fits 64 bits.
std::optional<int64_t> parseDecimal(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    // std::from_chars takes a minus but no plus, so the sign is cut off here and just a minus is
    // put back.
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parsed with the sign so that the most negative value fits.
  std::string text = (negative ? "-" : "") + std::string(digits);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Parses the file as Go and looks for the name among those of its top-level declarations. A
// mention elsewhere, such as in a comment or a call, does not resolve.
Result<std::string> resolveGoSymbol(const std::string& path, std::string_view value) {
  auto src = readFile(path);
  if (!src) return Fail(src.error());
  auto file = structreport::ParseGo(*src);
  // Positions follow the path, as a compiler names them: "dir/x.go:3:5: ...".
  if (!file) return Fail(WrapText(path + ":" + file.error().message(), file.error()));
  for (const structreport::Decl& d : file->decls) {
    if (std::find(d.names.begin(), d.names.end(), value) != d.names.end()) return std::string(value);
  }
  return Fail(Errorf("no top-level declaration {} in {}", value, path));
}

// Follows an alias to the node it names; any other node is itself.
const YamlNode* deref(const YamlNode* n, const std::map<size_t, const YamlNode*>& anchors) {
  // An alias whose anchor is unknown gives null, as does a null input, so callers must test the
  // result. One hop is followed.
  if (n != nullptr && n->kind == YamlNode::Kind::kAlias) {
    auto it = anchors.find(n->anchor);
    return it == anchors.end() ? nullptr : it->second;
  }
  return n;
}

// Refuses a mapping that holds one key twice, as decoding the document would.
Status checkUniqueKeys(const std::string& path, const YamlNode& root) {
  std::vector<const YamlNode*> stack = {&root};
  while (!stack.empty()) {
    const YamlNode* n = stack.back();
    stack.pop_back();
    if (n->kind == YamlNode::Kind::kMapping) {
      std::map<std::pair<std::string, std::string>, int> seen;
      for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
        const YamlNode& k = n->children[i];
        if (k.kind != YamlNode::Kind::kScalar || k.value == "<<") continue;
        // The tag is part of the key, so equal text under different tags does not clash. The
        // stored line lets the message name the first definition; lines count from zero, hence the
        // + 1.
        auto [it, fresh] = seen.emplace(std::pair{k.tag, k.value}, k.line);
        if (!fresh) {
          return Fail(Errorf("{}: line {}: mapping key {} already defined at line {}", path, k.line + 1,
                             Quote(k.value), it->second + 1));
        }
      }
    }
    for (const YamlNode& c : n->children) stack.push_back(&c);
  }
  return Ok();
}

// Walks the document from its root: each step finds its key in a mapping and then applies its
// indexes to the value. For "jobs.build[1]" it enters jobs, then build, then the second item of
// that list. Duplicate keys are refused before the walk, whose scan would otherwise take the last
// one. The result is the path as RenderYAMLPath writes it.
Result<std::string> resolveYAMLPath(const std::string& path, std::string_view value) {
  auto doc = internal::ReadYamlFile(path);
  if (!doc) return Fail(doc.error());
  if (auto st = checkUniqueKeys(path, *doc); !st) return Fail(st.error());
  auto steps = ParseYAMLPath(value);
  if (!steps) return Fail(steps.error());
  auto anchors = internal::AnchorIndex(*doc);

  const YamlNode* cur = &catalog::DocumentChild(*doc);
  if (cur->kind == YamlNode::Kind::kDocument || cur->kind == YamlNode::Kind::kEmpty) cur = nullptr;
  for (size_t i = 0; i < steps->size(); ++i) {
    const YamlStep& step = (*steps)[i];
    cur = deref(cur, anchors);
    bool all_strings = cur != nullptr && cur->kind == YamlNode::Kind::kMapping;
    const YamlNode* found = nullptr;
    // The scan goes on after a hit because the whole mapping must have string keys: one key of
    // another type clears all_strings and the step fails, even when its own key was found.
    for (size_t k = 0; all_strings && k + 1 < cur->children.size(); k += 2) {
      const YamlNode* key = deref(&cur->children[k], anchors);
      if (key == nullptr || !internal::IsStringKey(*key)) {
        all_strings = false;
      } else if (key->value == step.key) {
        found = &cur->children[k + 1];
      }
    }
    if (!all_strings) return Fail(Errorf("{}: no mapping at {}", path, Quote(step.key)));
    if (found == nullptr) return Fail(Errorf("{}: no key {}", path, Quote(step.key)));
    cur = found;
    for (int64_t n : step.indexes) {
      cur = deref(cur, anchors);
      if (cur == nullptr || cur->kind != YamlNode::Kind::kSequence) {
        std::string where = i == 0 ? "the document root"
                                   : RenderYAMLPath(std::vector<YamlStep>(steps->begin(), steps->begin() + i));
        return Fail(Errorf("{}: {} is not a list", path, Quote(where)));
      }
      if (static_cast<uint64_t>(n) >= cur->children.size()) {
        return Fail(Errorf("{}: list index [{}] out of range under {}", path, n, Quote(step.key)));
      }
      cur = &cur->children[static_cast<size_t>(n)];
    }
  }
  return RenderYAMLPath(*steps);
}

Result<std::string> resolveHeading(const std::string& path, std::string_view value) {
  auto text = readFile(path);
  if (!text) return Fail(text.error());
  std::string_view rest = *text;
  for (;;) {
    size_t nl = rest.find('\n');
    Heading h = HeadingText(rest.substr(0, nl));
    if (h.ok && h.text == value) return h.text;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return Fail(Errorf("no heading {} in {}", Quote(value), path));
}

Result<std::string> resolveText(const std::string& path, std::string_view value) {
  auto text = readFile(path);
  if (!text) return Fail(text.error());
  if (text->find(value) != std::string::npos) return std::string(value);
  return Fail(Errorf("{} does not occur in {}", Quote(value), path));
}

// Tells whether literal stands in answer as a unit of its own, with no word byte on either side.
// An apostrophe right after it also counts as joined, so "don" is not found in "don't". An empty
// literal matches nothing, where find would report a hit at 0.
bool literalIn(std::string_view answer, std::string_view literal) {
  if (literal.empty()) return false;
  for (size_t from = 0;;) {
    size_t at = answer.find(literal, from);
    if (at == std::string_view::npos) return false;
    size_t after = at + literal.size();
    bool before_ok = at == 0 || !isWordByte(answer[at - 1]);
    bool after_ok = after == answer.size() || (!isWordByte(answer[after]) && answer[after] != '\'');
    if (before_ok && after_ok) return true;
    // A rejected hit moves the search on by one byte. For "port" in "ports, port" the hit at 0 is
    // followed by an s and fails, and the hit at 7 ends the text and passes.
    from = at + 1;
  }
}

}  // namespace

const json::Fields<Anchor>& AnchorFields() {
  static const json::Fields<Anchor> fields{
      {"kind", &Anchor::kind},
      {"value", &Anchor::value},
  };
  return fields;
}

const json::Fields<Question>& QuestionFields() {
  static const json::Fields<Question> fields{
      {"id", &Question::id},
      {"question", &Question::question},
      {"file", &Question::file},
      {"anchor", &Question::anchor, AnchorFields()},
  };
  return fields;
}

json::Value ToJSON(const Anchor& a) { return AnchorFields().Write(a); }

json::Value ToJSON(const Question& q) { return QuestionFields().Write(q); }

Result<std::vector<Question>> Load(std::string_view bytes) {
  auto wrap = [](const Error& e) { return Fail(Wrap("questions", e)); };
  auto parsed = json::Parse(bytes);
  if (!parsed) return wrap(parsed.error());
  if (parsed->is_null()) return Fail(Error("questions: no questions"));
  if (!parsed->is_array()) return Fail(Errorf("questions: {} where an array is expected", json::TypeText(*parsed)));
  if (parsed->empty()) return Fail(Error("questions: no questions"));

  // A null element is a question with nothing in it, which the checks below refuse by position.
  std::vector<Question> questions;
  if (auto st = json::ReadItems(*parsed, "", json::NullItem::kEmptyRecord, QuestionFields(), questions); !st) {
    return wrap(st.error());
  }

  std::set<std::string> seen;
  for (size_t i = 0; i < questions.size(); ++i) {
    if (auto st = ValidateQuestion(i, questions[i]); !st) return Fail(st.error());
    // Ids must be unique across the set; Version sorts by id and needs that for a result that does
    // not depend on input order.
    if (!seen.insert(questions[i].id).second) return Fail(Errorf("question {}: duplicate id", questions[i].id));
  }
  return questions;
}

// Checks a question by itself, without opening its file. The id comes first because later messages
// name the question by it; position, counted from zero by Load, serves when the id is empty. The
// rules that depend on the kind follow those shared by all kinds.
Status ValidateQuestion(size_t position, const Question& q) {
  const std::string& id = q.id;
  const std::string& kind = q.anchor.kind;
  const std::string& value = q.anchor.value;
  if (id.empty()) return Fail(Errorf("question {}: id is required", position));
  if (q.question.empty()) return Fail(Errorf("question {}: question text is required", id));
  if (q.file.empty()) return Fail(Errorf("question {}: file is required", id));
  if (kind.empty()) {
    return Fail(Errorf("question {}: anchor kind is required (one of {}, {}, {}, {})", id, kGoSymbol, kYAMLPath,
                       kHeading, kText));
  }
  if (value.empty()) return Fail(Errorf("question {}: anchor value is required", id));
  for (std::string_view rest = q.file;;) {
    size_t slash = rest.find('/');
    // Compares whole segments: "a/../b" is refused while "a..b" passes.
    if (rest.substr(0, slash) == "..") return Fail(Errorf("question {}: file {} leaves the tree", id, Quote(q.file)));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (q.file.starts_with("/")) {
    return Fail(Errorf("question {}: file {} is absolute; the answer is graded against the repository-root path", id,
                       Quote(q.file)));
  }
  if (kind == kGoSymbol) {
    if (!q.file.ends_with(".go")) {
      return Fail(Errorf("question {}: kind {} names a Go declaration, file {} is not .go", id, kind, Quote(q.file)));
    }
    if (!RE2::FullMatch(value, symbolRe())) {
      return Fail(Errorf("question {}: {} anchor {} is not an identifier", id, kind, Quote(value)));
    }
    return Ok();
  }
  if (kind == kYAMLPath) {
    if (auto steps = ParseYAMLPath(value); !steps) {
      return Fail(WrapText(fmt::format("question {}: {} anchor {}: {}", id, kind, Quote(value), steps.error().message()),
                           steps.error()));
    }
    return Ok();
  }
  if (kind == kHeading || kind == kText) {
    if (TrimSpace(value) != value) {
      return Fail(Errorf("question {}: {} anchor {} has leading or trailing space; the anchor is the text as written",
                         id, kind, Quote(value)));
    }
    if (value.find_first_of("\r\n") != std::string::npos) {
      return Fail(Errorf("question {}: {} anchor spans a line; an anchor names one spot", id, kind));
    }
    if (kind == kHeading && value.starts_with("#")) {
      return Fail(Errorf("question {}: heading anchor {} starts with #; the anchor is the heading text, without the "
                         "leading #s",
                         id, Quote(value)));
    }
    return Ok();
  }
  return Fail(Errorf("question {}: unknown anchor kind {}", id, Quote(kind)));
}

// Expects a question that passed ValidateQuestion. The result is the value itself for a symbol,
// heading or text, and the rendered path for a YAML path.
Result<std::string> Resolve(const std::string& root, const Question& q) {
  std::string path = joinClean(root, q.file);
  const std::string& kind = q.anchor.kind;
  if (kind == kGoSymbol) return resolveGoSymbol(path, q.anchor.value);
  if (kind == kYAMLPath) return resolveYAMLPath(path, q.anchor.value);
  if (kind == kHeading) return resolveHeading(path, q.anchor.value);
  if (kind == kText) return resolveText(path, q.anchor.value);
  return Fail(Errorf("unknown anchor kind {}", Quote(kind)));
}

// The two marks are independent. The file counts when its path occurs as a substring of the
// answer. A Go symbol is matched from the question itself and literal is ignored; the other kinds
// use literal, and an empty one fails.
Grading Grade(std::string_view answer, const Question& q, std::string_view literal) {
  Grading g;
  g.file_right = answer.find(q.file) != std::string_view::npos;
  if (q.anchor.kind == kGoSymbol) {
    RE2 word("\\b" + RE2::QuoteMeta(q.anchor.value) + "\\b", latin1());
    g.anchor_right = word.ok() && RE2::PartialMatch(answer, word);
  } else {
    g.anchor_right = literalIn(answer, literal);
  }
  return g;
}

// Hashes the questions in id order, so two files with the same questions in a different order get
// the same version, while a change to one of the five fields changes the input of the hash. The 16
// hex digits kept are 64 bits of it.
std::string Version(const std::vector<Question>& questions) {
  std::vector<const Question*> sorted;
  sorted.reserve(questions.size());
  for (const Question& q : questions) sorted.push_back(&q);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Question* a, const Question* b) { return a->id < b->id; });
  json::Value list = json::Value::array();
  for (const Question* q : sorted) {
    json::Value v = json::Value::object();
    v["id"] = q->id;
    v["question"] = q->question;
    v["file"] = q->file;
    v["kind"] = q->anchor.kind;
    v["value"] = q->anchor.value;
    list.push_back(std::move(v));
  }
  return Sha256Hex(json::Encode(list)).substr(0, 16);
}

Heading HeadingText(std::string_view line) {
  std::string hashes, text;
  if (!RE2::FullMatch(line, headingRe(), &hashes, &text)) return {};
  re2::StringPiece closing;
  if (closingHeadingRe().Match(text, 0, text.size(), RE2::UNANCHORED, &closing, 1)) {
    // The match points into text, so the pointer difference is the length to keep: for "Usage ##"
    // it starts at 5 and "Usage" remains.
    text.resize(static_cast<size_t>(closing.data() - text.data()));
  }
  return {std::move(text), true};
}

// Splits on dots first, then reads the indexes of each segment: "jobs.build[0]" gives the step
// jobs and the step build with index 0. Because dots win, "a[1.2]" is cut into "a[1" and "2]" and
// refused as unterminated. An empty path or a trailing dot yields an empty key and is refused too.
Result<std::vector<YamlStep>> ParseYAMLPath(std::string_view value) {
  std::vector<YamlStep> steps;
  for (std::string_view rest = value;;) {
    size_t dot = rest.find('.');
    std::string_view segment = rest.substr(0, dot);
    auto split = splitYAMLKey(segment);
    if (!split) return Fail(split.error());
    YamlStep step;
    step.key = std::string(split->first);
    std::string_view tail = split->second;
    while (tail.starts_with("[")) {
      size_t close = tail.find(']');
      if (close == std::string_view::npos) return Fail(Errorf("unterminated [ in segment {}", Quote(segment)));
      std::string_view inner = tail.substr(1, close - 1);
      auto n = parseDecimal(inner);
      // The size test lets a lone 0 pass while 00 and 07 are refused.
      if (!n || *n < 0 || (inner.size() > 1 && inner[0] == '0')) {
        return Fail(Errorf("list index {} is not a non-negative decimal without a leading zero", Quote(inner)));
      }
      step.indexes.push_back(*n);
      tail.remove_prefix(close + 1);
    }
    if (!tail.empty()) return Fail(Errorf("trailing {} after the segment's indexes", Quote(tail)));
    steps.push_back(std::move(step));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return steps;
}

// The reverse of ParseYAMLPath; resolveYAMLPath also uses it to name a partial path in an error.
std::string RenderYAMLPath(const std::vector<YamlStep>& steps) {
  std::string out;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) out += ".";
    out += steps[i].key;
    for (int64_t n : steps[i].indexes) out += fmt::format("[{}]", n);
  }
  return out;
}

}  // namespace kiv::anchors
