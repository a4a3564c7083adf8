// The JSON forms of the health setup's records, written in field order and read leniently.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "healthsetup/healthsetup.h"

namespace kiv::healthsetup {
namespace {

json::Value ToJSON(const LangStat& l) {
  json::Value v = json::Value::object();
  v["ext"] = l.ext;
  v["files"] = l.files;
  v["bytes"] = l.bytes;
  return v;
}

json::Value ToJSON(const FileStat& f) {
  json::Value v = json::Value::object();
  v["path"] = f.path;
  v["bytes"] = f.bytes;
  return v;
}

json::Value ToJSON(const AreaStat& a) {
  json::Value v = json::Value::object();
  v["name"] = a.name;
  v["touches"] = a.touches;
  return v;
}

json::Value ToJSON(const std::string& s) { return s; }

// An empty list is written as null; a list that must show as [] says so.
template <class T>
json::Value listOf(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  json::Value out = json::Value::array();
  for (const T& item : items) out.push_back(ToJSON(item));
  return out;
}


// Each element of an array member through read; absent or null reads as none.
Status eachOf(const json::RecordReader& r, std::string_view key,
              const std::function<Status(const json::RecordReader&)>& read) {
  const json::Value* v = r.Find(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_array()) return Fail(Errorf("{}: {} where an array is expected", r.PathOf(key), json::TypeText(*v)));
  for (size_t i = 0; i < v->size(); ++i) {
    auto item = json::RecordReader::Of((*v)[i], fmt::format("{}[{}]", r.PathOf(key), i));
    if (!item) return Fail(item.error());
    if (auto st = read(*item); !st) return st;
  }
  return Ok();
}

Status readFileStats(const json::RecordReader& r, std::string_view key, std::vector<FileStat>& out) {
  return eachOf(r, key, [&](const json::RecordReader& f) -> Status {
    FileStat s;
    if (auto st = f.String("path", s.path); !st) return st;
    if (auto st = f.Int("bytes", s.bytes); !st) return st;
    out.push_back(std::move(s));
    return Ok();
  });
}

Status readCandidate(const json::RecordReader& r, Candidate& c) {
  if (auto st = r.String("area", c.area); !st) return st;
  if (auto st = r.String("file", c.file); !st) return st;
  if (auto st = r.Record("anchor",
                         [&](const json::RecordReader& a) -> Status {
                           if (auto st = a.String("kind", c.anchor.kind); !st) return st;
                           return a.String("value", c.anchor.value);
                         });
      !st) {
    return st;
  }
  if (auto st = r.String("content", c.content); !st) return st;
  if (auto st = r.Int("touches", c.touches); !st) return st;
  return r.String("question", c.question);
}

}  // namespace

json::Value ToJSON(const SurveyReport& r) {
  json::Value v = json::Value::object();
  v["root"] = r.root;
  v["files"] = r.files;
  v["bytes"] = r.bytes;
  v["languages"] = listOf(r.langs);
  if (!r.config_with_sql.empty()) v["config_with_sql"] = listOf(r.config_with_sql);
  if (!r.docs.empty()) v["docs"] = listOf(r.docs);
  v["docs_files"] = r.docs_files;
  v["docs_bytes"] = r.docs_bytes;
  if (!r.scripts.empty()) v["scripts"] = listOf(r.scripts);
  if (!r.ci.empty()) v["ci"] = listOf(r.ci);
  if (!r.forge.empty()) v["forge"] = r.forge;
  json::Value areas = json::Value::array();
  for (const AreaStat& a : r.areas) areas.push_back(ToJSON(a));
  v["areas"] = std::move(areas);
  // std::map iterates in byte order of its keys, the order the JSON shows.
  json::Value touches = json::Value::object();
  for (const auto& [path, n] : r.file_touches) touches[path] = n;
  v["file_touches"] = std::move(touches);
  return v;
}

Result<SurveyReport> DecodeSurvey(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  SurveyReport s;
  if (auto st = r->String("root", s.root); !st) return Fail(st.error());
  for (auto [k, f] : {std::pair<const char*, int64_t*>{"files", &s.files},
                      {"bytes", &s.bytes},
                      {"docs_files", &s.docs_files},
                      {"docs_bytes", &s.docs_bytes}}) {
    if (auto st = r->Int(k, *f); !st) return Fail(st.error());
  }
  if (auto st = eachOf(*r, "languages",
                       [&](const json::RecordReader& l) -> Status {
                         LangStat ls;
                         if (auto st = l.String("ext", ls.ext); !st) return st;
                         if (auto st = l.Int("files", ls.files); !st) return st;
                         if (auto st = l.Int("bytes", ls.bytes); !st) return st;
                         s.langs.push_back(std::move(ls));
                         return Ok();
                       });
      !st) {
    return Fail(st.error());
  }
  if (auto st = readFileStats(*r, "config_with_sql", s.config_with_sql); !st) return Fail(st.error());
  if (auto st = readFileStats(*r, "docs", s.docs); !st) return Fail(st.error());
  if (auto st = readFileStats(*r, "scripts", s.scripts); !st) return Fail(st.error());
  if (auto st = r->Strings("ci", s.ci); !st) return Fail(st.error());
  if (auto st = r->String("forge", s.forge); !st) return Fail(st.error());
  if (auto st = eachOf(*r, "areas",
                       [&](const json::RecordReader& a) -> Status {
                         AreaStat as;
                         if (auto st = a.String("name", as.name); !st) return st;
                         if (auto st = a.Int("touches", as.touches); !st) return st;
                         s.areas.push_back(std::move(as));
                         return Ok();
                       });
      !st) {
    return Fail(st.error());
  }
  // A map's keys are paths and match exactly, unlike a record's field names.
  if (const json::Value* t = r->Find("file_touches"); t != nullptr && !t->is_null()) {
    if (!t->is_object()) {
      return Fail(Errorf("{}: {} where an object is expected", r->PathOf("file_touches"), json::TypeText(*t)));
    }
    for (auto it = t->begin(); it != t->end(); ++it) {
      if (!it.value().is_number_integer()) {
        return Fail(Errorf("{}[{}]: {} where a whole number is expected", r->PathOf("file_touches"), json::Encode(json::Value(it.key())),
                           json::TypeText(it.value())));
      }
      s.file_touches[it.key()] = it.value().get<int64_t>();
    }
  }
  return s;
}

std::string Candidate::ID() const { return file + "#" + anchor.kind + ":" + anchor.value; }

json::Value ToJSON(const Candidate& c) {
  json::Value v = json::Value::object();
  v["area"] = c.area;
  v["file"] = c.file;
  v["anchor"] = anchors::ToJSON(c.anchor);
  v["content"] = c.content;
  v["touches"] = c.touches;
  if (!c.question.empty()) v["question"] = c.question;
  return v;
}

Result<std::vector<Candidate>> DecodeCandidates(const json::Value& v) {
  std::vector<Candidate> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(Errorf("{} where an array of candidates is expected", json::TypeText(v)));
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    Candidate c;
    if (!v[i].is_null()) {
      auto r = json::RecordReader::Of(v[i], fmt::format("[{}]", i));
      if (!r) return Fail(r.error());
      if (auto st = readCandidate(*r, c); !st) return Fail(st.error());
    }
    out.push_back(std::move(c));
  }
  return out;
}

json::Value ToJSON(const Rejected& r) {
  json::Value v = json::Value::object();
  v["id"] = r.id;
  v["why"] = r.why;
  return v;
}

json::Value ToJSON(const Survival& s) {
  json::Value v = json::Value::object();
  v["id"] = s.id;
  v["correct"] = s.correct;
  v["degenerate"] = s.degener;
  v["quiet"] = s.quiet;
  v["input_tokens"] = s.tokens;
  v["keep"] = s.keep;
  if (!s.why.empty()) v["why"] = s.why;
  return v;
}

json::Value ToJSON(const Spend& s) {
  json::Value v = json::Value::object();
  v["runs"] = s.runs;
  v["questions"] = s.questions;
  v["input_tokens"] = s.input_tokens;
  v["tokens_per_run"] = s.per_run;
  v["tokens_per_question"] = s.per_question;
  v["over_ceiling"] = s.over_ceiling;
  return v;
}

}  // namespace kiv::healthsetup
