/*
 * Reads the catalog text into provider and model records, and renders single blocks of it back as
 * they were written. Parse checks the text and builds its node tree, then passes each block
 * through ReadBlock, which reads the fields from a table, and ReadEvidence, which matches the
 * citations to the facts. The first fault ends the parse with an error naming its place, so no
 * half-read catalog is handed out. Beside the records, the catalog keeps its source text and a
 * span for each block, and the YAML methods slice that text by those spans. Load parses the
 * embedded text once and shares the result.
 */
#include "catalog/catalog.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/embed.h"
#include "base/format.h"
#include "catalog/read.h"

namespace kiv::catalog {

// Generated at build time from catalog.yaml.
std::span<const kiv::EmbeddedFile> EmbeddedCatalogFiles();

namespace {

using Kind = YamlNode::Kind;

// The field tables hold references to several of these lists, so the lists must live as long as
// the tables do. Their order is the order in which an error message shows the allowed values.
const std::vector<std::string> kProviderKinds = {"openai", "anthropic"};
const std::vector<std::string> kAuthSchemes = {"bearer", "x-api-key"};
const std::vector<std::string> kCacheModes = {"automatic", "opt-in"};
const std::vector<std::string> kCarriers = {"reasoning_content", "thinking_signature"};
const std::vector<std::string> kStrictnesses = {"strict", "loose"};
const std::vector<std::string> kCacheWriteBilling = {"none", "billed"};
const std::vector<std::string> kRoundtrips = {"all", "current-turn", "last-K-rounds", "none"};
const std::vector<std::string> kEfforts = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};

const char* const kNotMeasured = "is empty: a field that is not measured is left out, not set to nothing";

std::string Joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// ---- field readers; their messages appear inside "<path>: field <key>: <message>" ----

kiv::Result<std::string> ReadText(const YamlNode& n) {
  // Aliases are not followed here: an alias node has its own kind, so a field written as `*name`
  // is refused just like a list or a mapping.
  if (n.kind != Kind::kScalar) return Fail(Errorf("expected a value, got a {}", NodeKindName(n)));
  // A key with nothing after it, `~` and `""` all end here. A quoted "null" is tagged as a string
  // and passes as ordinary text.
  if (n.tag == "!!null" || n.value.empty()) return Fail(Error(kNotMeasured));
  return n.value;
}

// The match is exact and case-sensitive: "Bearer" is refused where "bearer" is allowed.
kiv::Result<std::string> ReadOneOf(const YamlNode& n, const std::vector<std::string>& allowed) {
  auto text = ReadText(n);
  if (!text) return text;
  for (const std::string& a : allowed) {
    if (*text == a) return text;
  }
  return Fail(Errorf("{} is not one of {}", Quote(*text), Joined(allowed, " | ")));
}

kiv::Result<std::string> ReadHeaderName(const YamlNode& n) {
  auto text = ReadText(n);
  if (!text) return text;
  for (char c : *text) {
    // The cast matters because isalnum is undefined for a negative char, which is what a byte of
    // 0x80 or more becomes where char is signed.
    bool token = std::isalnum(static_cast<unsigned char>(c)) ||
                 std::string_view("!#$%&'*+-.^_|~`").find(c) != std::string_view::npos;
    // isalnum follows the C locale in force and may accept high bytes as letters, so they are
    // refused by value. Blanks, colons and line breaks fail the token test.
    if (!token || static_cast<unsigned char>(c) >= 0x80) return Fail(Errorf("{} is not a header name", Quote(*text)));
  }
  return text;
}

// Reads a whole decimal integer with an optional sign, or gives nothing on empty text, a lone
// sign, trailing characters or a value outside int64.
std::optional<int64_t> Atoi(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // Parsing as unsigned keeps a second sign out: "+-5" leaves "-5", which from_chars refuses for
  // an unsigned type. The end check refuses leftovers, so "8k" stops at the k and gives nothing.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  // The negative side reaches one further than the positive. For "-9223372036854775808" v is
  // INT64_MAX + 1, which passes with neg set; the same digits without the sign are refused.
  if (v > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return std::nullopt;
  // The negation is done unsigned because negating INT64_MIN's magnitude as a signed number would
  // overflow; 0 - v wraps and the cast gives the right negative value.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

kiv::Result<int64_t> ReadPositiveInt(const YamlNode& n) {
  if (n.kind != Kind::kScalar) return Fail(Errorf("expected a number, got a {}", NodeKindName(n)));
  auto v = Atoi(n.value);
  if (!v) return Fail(Errorf("{} is not a number", Quote(n.value)));
  // Zero has to be refused as well as negatives: the record uses 0 to mean that the field is
  // absent.
  if (*v <= 0) return Fail(Errorf("{} is not a positive count", *v));
  return *v;
}

kiv::Result<double> ReadPositiveNumber(const YamlNode& n) {
  if (n.kind != Kind::kScalar) return Fail(Errorf("expected a number, got a {}", NodeKindName(n)));
  std::string_view s = n.value;
  // from_chars accepts a leading minus but no plus, so the plus is taken off first. A lone "+"
  // leaves an empty text, which the test below refuses.
  if (s.starts_with("+")) s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return Fail(Errorf("{} is not a number", Quote(n.value)));
  }
  // Written as a negated comparison so that NaN, which from_chars can parse, is refused too: `v <=
  // 0` would be false for it.
  if (!(v > 0)) return Fail(Errorf("{} is not a positive ratio", n.value));
  return v;
}

// Compares the text of the items and not their tags, so quoted and plain spellings are equal. The
// values keep the file's order.
kiv::Result<std::vector<std::string>> ReadList(const YamlNode& n, const std::vector<std::string>& allowed) {
  if (n.kind != Kind::kSequence) return Fail(Errorf("expected a list of values, got a {}", NodeKindName(n)));
  if (n.children.empty()) return Fail(Error(kNotMeasured));
  std::vector<std::string> out;
  for (const YamlNode& item : n.children) {
    if (item.kind != Kind::kScalar) return Fail(Errorf("expected a value, got a {}", NodeKindName(item)));
    if (std::find(allowed.begin(), allowed.end(), item.value) == allowed.end()) {
      return Fail(Errorf("{} is not one of {}", Quote(item.value), Joined(allowed, " | ")));
    }
    out.push_back(item.value);
  }
  return out;
}

// A block field: how to read it into the record, and whether the record sets it.
template <class T>
struct Field {
  const char* key;
  // True for a measured fact, which must have a citation under `evidence`; false for provenance
  // such as last_checked, for which a citation is refused.
  bool fact;
  std::function<Status(const YamlNode&, T&)> read;
  // Judges presence by the value: an empty text or list, or a 0, counts as absent. This holds
  // because the readers refuse those values when they are written in the file. A new reader must
  // do the same, or a written field would look unset and escape the evidence check.
  std::function<bool(const T&)> set;
};

// The member pointer ties one key to one string of the record, so reading and the presence test
// cannot address different members.
template <class T>
Field<T> TextField(const char* key, bool fact, std::string T::*member) {
  return {key, fact,
          [member](const YamlNode& n, T& rec) -> Status {
            auto v = ReadText(n);
            if (!v) return Fail(v.error());
            rec.*member = std::move(*v);
            return Ok();
          },
          [member](const T& rec) { return !(rec.*member).empty(); }};
}

template <class T>
Field<T> OneOfField(const char* key, std::string T::*member, const std::vector<std::string>& allowed) {
  // The reader captures `allowed` by reference and is kept in a static table, so the list passed
  // in must never be a temporary or a local.
  return {key, true,
          [member, &allowed](const YamlNode& n, T& rec) -> Status {
            auto v = ReadOneOf(n, allowed);
            if (!v) return Fail(v.error());
            rec.*member = std::move(*v);
            return Ok();
          },
          [member](const T& rec) { return !(rec.*member).empty(); }};
}

template <class T>
Field<T> IntField(const char* key, int64_t T::*member) {
  return {key, true,
          [member](const YamlNode& n, T& rec) -> Status {
            auto v = ReadPositiveInt(n);
            if (!v) return Fail(v.error());
            rec.*member = *v;
            return Ok();
          },
          [member](const T& rec) { return rec.*member != 0; }};
}

// The table is the full set of keys a provider block may carry, besides `evidence`. A member added
// to Provider but not listed here cannot be read: ReadBlock refuses its key as unknown.
const std::vector<Field<Provider>>& ProviderFields() {
  static const std::vector<Field<Provider>> fields = {
      OneOfField<Provider>("kind", &Provider::kind, kProviderKinds),
      TextField<Provider>("base_url", true, &Provider::base_url),
      OneOfField<Provider>("auth", &Provider::auth, kAuthSchemes),
      OneOfField<Provider>("cache_mode", &Provider::cache_mode, kCacheModes),
      TextField<Provider>("cache_ttl_static", true, &Provider::cache_ttl_static),
      TextField<Provider>("cache_ttl_roll", true, &Provider::cache_ttl_roll),
      IntField<Provider>("default_max_tokens", &Provider::default_max_tokens),
      {"efforts", true,
       [](const YamlNode& n, Provider& p) -> Status {
         auto v = ReadList(n, kEfforts);
         if (!v) return Fail(v.error());
         p.efforts = std::move(*v);
         return Ok();
       },
       [](const Provider& p) { return !p.efforts.empty(); }},
      TextField<Provider>("effort_field", true, &Provider::effort_field),
      OneOfField<Provider>("reasoning_carrier", &Provider::reasoning_carrier, kCarriers),
      OneOfField<Provider>("strictness", &Provider::strictness, kStrictnesses),
      TextField<Provider>("anthropic_compat_url", true, &Provider::anthropic_compat_url),
      {"session_header", true,
       [](const YamlNode& n, Provider& p) -> Status {
         auto v = ReadHeaderName(n);
         if (!v) return Fail(v.error());
         p.session_header = std::move(*v);
         return Ok();
       },
       [](const Provider& p) { return !p.session_header.empty(); }},
      TextField<Provider>("last_checked", false, &Provider::last_checked),
  };
  return fields;
}

// system_fingerprint and last_checked are marked as no facts, so they need no citation and do not
// count towards the one fact a block must have.
const std::vector<Field<Model>>& ModelFields() {
  static const std::vector<Field<Model>> fields = {
      TextField<Model>("system_fingerprint", false, &Model::system_fingerprint),
      TextField<Model>("last_checked", false, &Model::last_checked),
      IntField<Model>("advertised_context", &Model::advertised_context),
      IntField<Model>("usable_context", &Model::usable_context),
      OneOfField<Model>("reasoning_roundtrip", &Model::reasoning_roundtrip, kRoundtrips),
      {"cache_price_ratio", true,
       [](const YamlNode& n, Model& m) -> Status {
         auto v = ReadPositiveNumber(n);
         if (!v) return Fail(v.error());
         m.cache_price_ratio = *v;
         return Ok();
       },
       [](const Model& m) { return m.cache_price_ratio != 0; }},
      OneOfField<Model>("cache_write", &Model::cache_write, kCacheWriteBilling),
  };
  return fields;
}

// Checks a block's evidence against the facts it sets and keeps the citations.
template <class T>
Status ReadEvidence(const std::string& path, const YamlNode* evidence, const std::vector<Field<T>>& fields, T& rec) {
  // The mapping is required even for a block that sets no fact, since this test comes before the
  // facts are looked at.
  if (evidence == nullptr) {
    return Fail(Errorf("{}: no `evidence:` mapping: a fact without its evidence is folklore", path));
  }
  if (evidence->kind != Kind::kMapping) {
    return Fail(Errorf("{}: `evidence:` is a mapping of field name to citation, got a {}", path,
                       NodeKindName(*evidence)));
  }
  // Matched anywhere in the citation, so "price page, 2024-05-01" passes through its "2024"; a
  // year from 2000 to 2099 is what satisfies the test.
  static const RE2 kHasDate("20[0-9][0-9]");
  std::set<std::string> set_facts;
  for (const Field<T>& f : fields) {
    if (f.fact && f.set(rec)) set_facts.insert(f.key);
  }
  std::map<std::string, std::string> cited;
  for (size_t i = 0; i + 1 < evidence->children.size(); i += 2) {
    const std::string& key = evidence->children[i].value;
    const YamlNode& citation = evidence->children[i + 1];
    if (cited.contains(key)) return Fail(Errorf("{}: evidence for {} appears twice", path, Quote(key)));
    // Refuses citations for misspelt keys, for fields that were removed from the block and for
    // provenance fields. This loop and the one over the fields below together make the cited keys
    // equal the set facts exactly.
    if (!set_facts.contains(key)) {
      return Fail(Errorf(
          "{}: evidence for {}, which the block does not carry: an evidence entry names a fact the block sets", path,
          Quote(key)));
    }
    // A citation that is a list, mapping or alias becomes an empty text, which then fails the date
    // test, so one message covers both cases.
    std::string text = citation.kind == Kind::kScalar ? citation.value : "";
    if (!RE2::PartialMatch(text, kHasDate)) {
      return Fail(Errorf("{}: evidence for {} names no date: every fact carries the date it was taken or checked",
                         path, Quote(key)));
    }
    cited[key] = std::move(text);
  }
  // The opposite direction: a block that sets kind and base_url but cites only kind passes the
  // loop above and fails here, naming base_url.
  for (const Field<T>& f : fields) {
    if (f.fact && f.set(rec) && !cited.contains(f.key)) {
      return Fail(Errorf("{}: no evidence for {}: a fact without its evidence is folklore", path, Quote(f.key)));
    }
  }
  rec.evidence = std::move(cited);
  return Ok();
}

template <class T>
kiv::Result<T> ReadBlock(const std::string& path, const YamlNode& node, const std::vector<Field<T>>& fields) {
  // ReadBlock reads all fields before it checks anything across them. A field that is not in the
  // block keeps the record's default, which the presence tests take as unset.
  const YamlNode& block = DocumentChild(node);
  if (block.kind != Kind::kMapping) {
    return Fail(Errorf("{}: expected a mapping of fields, got a {}", path, NodeKindName(block)));
  }
  T rec;
  std::set<std::string> seen;
  const YamlNode* evidence = nullptr;
  for (size_t i = 0; i + 1 < block.children.size(); i += 2) {
    const std::string& key = block.children[i].value;
    const YamlNode& value = DocumentChild(block.children[i + 1]);
    // The node tree keeps repeated keys as separate children, so without this test a later value
    // would silently replace an earlier one.
    if (!seen.insert(key).second) return Fail(Errorf("{}: {} appears twice", path, Quote(key)));
    if (key == "evidence") {
      // Only remembered here, because `evidence` may stand before the fields it cites; it can be
      // checked once the whole record is filled.
      evidence = &value;
      continue;
    }
    auto f = std::find_if(fields.begin(), fields.end(), [&](const Field<T>& f) { return key == f.key; });
    if (f == fields.end()) {
      return Fail(Errorf("{}: unknown field {}: a field this file does not know is a typo, and the parser refuses typos",
                         path, Quote(key)));
    }
    if (auto st = f->read(value, rec); !st) {
      return Fail(WrapText(fmt::format("{}: field {}: {}", path, Quote(key), st.error().message()), st.error()));
    }
  }
  if (auto st = ReadEvidence(path, evidence, fields, rec); !st) return Fail(st.error());
  // A block without facts gets this far only with an empty evidence mapping, since ReadEvidence
  // refuses a citation for a fact that is not set.
  bool any_fact = std::any_of(fields.begin(), fields.end(), [&](const Field<T>& f) { return f.fact && f.set(rec); });
  if (!any_fact) {
    return Fail(Errorf("{}: carries no fact: a block holds at least one measured fact, not only its provenance", path));
  }
  if (rec.last_checked.empty()) {
    return Fail(Errorf("{}: no `last_checked:`: a block says when it was last verified, or nothing in it can be "
                       "trusted to age",
                       path));
  }
  return rec;
}

}  // namespace

kiv::Result<std::shared_ptr<const Catalog>> Catalog::Parse(std::string_view text) {
  // YAML text is UTF-8; the YAML library reads invalid bytes leniently, and a block rendered from
  // such a file need not read back.
  int line = 1;
  for (std::string_view rest = text; !rest.empty();) {
    const DecodedRune r = DecodeRune(rest);
    // Width tells the two cases apart: a replacement character really written in the file takes
    // three bytes and passes, while a byte that does not decode is reported with width 1.
    if (r.rune == U'\uFFFD' && r.width == 1) {
      return Fail(Errorf("the file is not valid UTF-8 (line {}): save it as UTF-8", line));
    }
    if (rest.front() == '\n') ++line;
    rest.remove_prefix(r.width);
  }
  auto doc = ReadYaml(text);
  if (!doc) return Fail(WrapText("not a YAML document: " + doc.error().message(), doc.error()));
  // The YAML library lets a quoted text that is never closed run to the end of a file that ends
  // with a line break; the same text without that line break is refused. Such a file is cut off.
  if (size_t end = text.find_last_not_of('\n'); end != std::string_view::npos && end + 1 < text.size()) {
    // This second tree is thrown away; records and positions come from the first reading. Text
    // made up of line breaks alone skips the test.
    if (auto cut = ReadYaml(text.substr(0, end + 1)); !cut) {
      return Fail(WrapText("not a YAML document: the file ends inside a quoted text that is never closed: " +
                               cut.error().message(),
                           cut.error()));
    }
  }
  const YamlNode& root = DocumentChild(*doc);
  if (root.kind != Kind::kMapping) {
    return Fail(Errorf("a catalog file is a mapping of the format version and the `{}` and `{}` blocks, got a {}",
                       "providers", "models", NodeKindName(root)));
  }
  // Both pointers lead into the tree held by `doc`, which stays alive and unchanged until Parse
  // returns.
  struct Pair {
    const YamlNode* key;
    const YamlNode* value;
  };
  std::vector<Pair> pairs;
  std::set<std::string> keys;
  for (size_t i = 0; i + 1 < root.children.size(); i += 2) {
    const YamlNode& k = root.children[i];
    if (k.kind != Kind::kScalar) return Fail(Errorf("the file: {} is not a key this file can carry", NodeKindName(k)));
    if (!keys.insert(k.value).second) return Fail(Errorf("the file: {} appears twice", Quote(k.value)));
    pairs.push_back({&k, &root.children[i + 1]});
  }
  // A block's text runs to the line where the next key of the whole file starts.
  const int total_lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;

  std::shared_ptr<Catalog> cat(new Catalog());
  // Must be set before the blocks are rendered further down: spans hold line numbers and offsets
  // into exactly this text.
  cat->source_ = std::string(text);
  bool have_version = false;
  for (size_t p = 0; p < pairs.size(); ++p) {
    const std::string& key = pairs[p].key->value;
    const YamlNode& value = DocumentChild(*pairs[p].value);
    int region_end = p + 1 < pairs.size() ? pairs[p + 1].key->line : total_lines;
    if (key == "catalog") {
      // The tag test refuses a quoted number, which is tagged as a string even when its digits are
      // right.
      if (value.kind != Kind::kScalar || value.tag != "!!int") {
        return Fail(Errorf("{}: expected a plain number, got a {}", "catalog", NodeKindName(value)));
      }
      // The integer tag also covers forms such as "0x1", which Atoi does not read: it stops at the
      // x and the value is refused.
      auto v = Atoi(value.value);
      if (!v) return Fail(Errorf("{}: {} is not a number", "catalog", Quote(value.value)));
      if (*v != FormatVersion) {
        return Fail(Errorf("unknown catalog format version {} (this binary reads {})", *v, FormatVersion));
      }
      have_version = true;
      continue;
    }
    if (key != "providers" && key != "models") {
      return Fail(Errorf("unknown key {}: a catalog file's keys are `{}`, `{}` and `{}`", Quote(key), "catalog",
                         "providers", "models"));
    }
    const std::string& label = key;
    if (value.kind != Kind::kMapping) {
      return Fail(Errorf("{}: expected a mapping, got a {}", label, NodeKindName(value)));
    }
    std::string previous;
    for (size_t i = 0; i < value.children.size(); i += 2) {
      const YamlNode& k = value.children[i];
      if (k.kind != Kind::kScalar) {
        return Fail(Errorf("{}: {} is not a key this file can carry", label, NodeKindName(k)));
      }
      // A key names its block in rendered text and on command lines: one line of printable text.
      if (std::any_of(k.value.begin(), k.value.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        return Fail(Errorf("{}: {} is not a key this file can carry: a block key holds no control characters",
                           label, Quote(k.value)));
      }
      // Starting from an empty `previous`, this one test refuses an empty key, a repeated key and
      // a key out of order. The order is by byte, so "a-b" comes before "a/b". It also means that
      // no record stored below can overwrite another.
      if (!(k.value > previous)) {
        return Fail(Errorf("{}: block keys must be unique and sorted, and {} does not come after {}", label,
                           Quote(k.value), Quote(previous)));
      }
      previous = k.value;
    }
    if (value.children.empty()) {
      return Fail(Errorf("{}: an empty mapping is no catalog: delete the key or fill the blocks", label));
    }
    for (size_t i = 0; i + 1 < value.children.size(); i += 2) {
      const std::string& name = value.children[i].value;
      const YamlNode& block = value.children[i + 1];
      // Lines are counted from 0 and end_line is exclusive. A block reaches to the next block's
      // key, so comments standing above that next key fall into this span and are dealt with when
      // it is rendered.
      BlockSpan span;
      span.key_line = value.children[i].line;
      span.end_line = i + 2 < value.children.size() ? value.children[i + 2].line : region_end;
      span.value_pos = block.pos;
      span.value_line = block.line;
      span.value_column = block.column;
      if (label == "providers") {
        auto rec = ReadBlock<Provider>("providers/" + name, block, ProviderFields());
        if (!rec) return Fail(rec.error());
        cat->providers_[name] = std::move(*rec);
        cat->provider_blocks_[name] = span;
      } else {
        // Exactly one slash with text on both sides: "acme/m1" passes, while "m1", "/m1", "acme/"
        // and "acme/m1/x" are refused. ModelsFor and Render depend on this shape.
        size_t slash = name.find('/');
        if (slash == std::string::npos || slash == 0 || slash + 1 == name.size() ||
            name.find('/', slash + 1) != std::string::npos) {
          return Fail(Errorf("{}: {} is not a model identity: a model block is keyed `provider/name`", label,
                             Quote(name)));
        }
        auto rec = ReadBlock<Model>("models/" + name, block, ModelFields());
        if (!rec) return Fail(rec.error());
        cat->models_[name] = std::move(*rec);
        cat->model_blocks_[name] = span;
      }
    }
  }
  // Tested after the loop because the version key may stand anywhere among the top-level keys.
  if (!have_version) {
    return Fail(Errorf("the file has no `{}:` key: a catalog file names its format version (this binary reads {})",
                       "catalog", FormatVersion));
  }
  // Every block is shown on its own as written, so each must read back alone: a quoted text that
  // runs on past its block's end would not.
  for (const auto& [kind, blocks] : {std::pair{"providers/", &cat->provider_blocks_},
                                     std::pair{"models/", &cat->model_blocks_}}) {
    for (const auto& [name, span] : *blocks) {
      const std::string path = kind + name;
      // RenderSpan has already tried the rendering with and without the outer comments, so a
      // failure here means that neither one parses.
      if (auto back = ReadYaml(cat->RenderSpan(path, span)); !back) {
        return Fail(WrapText(fmt::format("{}: the block does not read on its own as written (a quoted text that "
                                         "runs past its end?): {}",
                                         path, back.error().message()),
                             back.error()));
      }
    }
  }
  return std::shared_ptr<const Catalog>(std::move(cat));
}

// Returns a copy of the record, so a caller may keep or change it without touching the shared
// catalog.
std::optional<Provider> Catalog::FindProvider(std::string_view name) const {
  auto it = providers_.find(std::string(name));
  if (it == providers_.end()) return std::nullopt;
  return it->second;
}

std::optional<Model> Catalog::FindModel(std::string_view key) const {
  auto it = models_.find(std::string(key));
  if (it == models_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Catalog::ProviderNames() const {
  std::vector<std::string> out;
  for (const auto& [name, p] : providers_) out.push_back(name);
  return out;
}

std::vector<std::string> Catalog::ModelNames() const {
  std::vector<std::string> out;
  for (const auto& [key, m] : models_) out.push_back(key);
  return out;
}

std::vector<Model> Catalog::ModelsFor(std::string_view provider) const {
  std::vector<Model> out;
  for (const auto& [key, m] : models_) {
    // Compares the whole part before the slash, so "acme" does not pick up "acme-x/m1".
    if (std::string_view(key).substr(0, key.find('/')) == provider) out.push_back(m);
  }
  return out;
}

std::string Catalog::RenderSpan(std::string_view path, const BlockSpan& span) const {
  // The outer comments are left out first, and that form is kept whenever it parses.
  std::string out = RenderSpanLines(path, span, /*keep_outer_comments=*/false);
  // A quoted scalar may run on over lines that start with "#" at the left margin: those are
  // text, not comments, and the block does not read back without them.
  if (!ReadYaml(out)) return RenderSpanLines(path, span, /*keep_outer_comments=*/true);
  return out;
}

std::string Catalog::RenderSpanLines(std::string_view path, const BlockSpan& span, bool keep_outer_comments) const {
  std::vector<std::string_view> lines;
  std::string_view src = source_;
  // A final line break yields one more, empty line, so the number of lines equals the line breaks
  // plus one, the same count as total_lines in Parse.
  for (size_t start = 0; start <= src.size();) {
    size_t nl = src.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(src.substr(start));
      break;
    }
    lines.push_back(src.substr(start, nl - start));
    start = nl + 1;
  }
  // The path goes in as a YAML comment, so the rendered text still parses as the block alone.
  std::string out = fmt::format("# {}\n", path);
  if (span.value_line == span.key_line) {
    // A value on its key's line (a flow mapping): its text up to the block's end.
    size_t from = static_cast<size_t>(span.value_pos);
    size_t to = src.size();
    size_t line_start = 0;
    // Adds up line lengths plus one for each line break to get the offset where end_line starts:
    // with lines of 3 and 5 bytes and end_line 2, that is 4 + 6 = 10.
    for (int l = 0; l < span.end_line && l < static_cast<int>(lines.size()); ++l) line_start += lines[l].size() + 1;
    if (span.end_line < static_cast<int>(lines.size())) to = line_start;
    out += std::string(TrimSpace(src.substr(from, to > from ? to - from : 0)));
  } else {
    // A block mapping: every line of its region, dedented by the block's indentation, with
    // comments that belong to the next key (less indented, at the end) left out.
    const int indent = span.value_column;
    // Starts right after the key's line, so a comment between the key and its first field is kept.
    int first = span.key_line + 1;
    int last = std::min(span.end_line, static_cast<int>(lines.size())) - 1;
    auto indent_of = [](std::string_view l) {
      size_t i = l.find_first_not_of(' ');
      return i == std::string_view::npos ? -1 : static_cast<int>(i);
    };
    // Works upwards from the end and stops at the first line that belongs to the block, so blank
    // lines and comments in its middle stay.
    while (last >= first) {
      std::string_view l = lines[last];
      int ind = indent_of(l);
      bool blank = ind < 0 || TrimSpace(l).empty();
      // The blank test must come before l[ind], since ind is -1 for a line without a non-space
      // character. In a block indented by 4, a trailing comment at column 2 is dropped and one at
      // column 4 is kept.
      bool outer_comment = !keep_outer_comments && !blank && l[ind] == '#' && ind < indent;
      if (!blank && !outer_comment) break;
      --last;
    }
    while (first <= last && TrimSpace(lines[first]).empty()) ++first;
    for (int l = first; l <= last; ++l) {
      std::string_view line = lines[l];
      int ind = indent_of(line);
      // Removes at most the block's own indentation. With indent 4, a line indented by 6 keeps 2
      // spaces, and a comment at column 2 loses just its 2 spaces and no text. A blank line is
      // capped at its own length, so substr stays in range.
      size_t cut = static_cast<size_t>(std::min(ind < 0 ? static_cast<int>(line.size()) : ind, indent));
      out += line.substr(cut);
      out += '\n';
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

kiv::Result<std::string> Catalog::ProviderYAML(std::string_view name) const {
  auto it = provider_blocks_.find(std::string(name));
  if (it == provider_blocks_.end()) {
    // The error lists the known names, so a mistyped name can be corrected from the message.
    return Fail(Errorf("no provider {} in the catalog (providers: {})", Quote(name), Joined(ProviderNames(), ", ")));
  }
  return RenderSpan("providers/" + std::string(name), it->second);
}

kiv::Result<std::string> Catalog::ModelYAML(std::string_view key) const {
  auto it = model_blocks_.find(std::string(key));
  if (it == model_blocks_.end()) {
    return Fail(Errorf("no model {} in the catalog (models: {})", Quote(key), Joined(ModelNames(), ", ")));
  }
  return RenderSpan("models/" + std::string(key), it->second);
}

kiv::Result<std::string> Catalog::Render(std::string_view key) const {
  // A slash decides the kind: "acme/m1" is looked up as a model, "acme" as a provider.
  return key.find('/') != std::string_view::npos ? ModelYAML(key) : ProviderYAML(key);
}

std::string_view EmbeddedText() {
  auto files = EmbeddedCatalogFiles();
  // Without an embedded file the text is empty; Parse then refuses it as not being a mapping, and
  // Load returns that error.
  return files.empty() ? std::string_view() : files.front().data;
}

kiv::Result<std::shared_ptr<const Catalog>> Load() {
  // Parsed once; concurrent first callers wait for that one parse.
  static const kiv::Result<std::shared_ptr<const Catalog>> loaded = Catalog::Parse(EmbeddedText());
  // A failed parse is kept as well: later calls return the same error without trying again.
  return loaded;
}

}  // namespace kiv::catalog
