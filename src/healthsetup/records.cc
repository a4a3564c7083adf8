// The JSON forms of the health setup's records, written in field order and read leniently.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/jsonrecord.h"
#include "healthsetup/healthsetup.h"

namespace kiv::healthsetup {
namespace {

// One field table serves both directions, so a key added here is written and read alike. Being a
// function-local static, it is built on first use, safely even when several threads arrive
// together, and later tables can take a reference to it.
const json::Fields<LangStat>& langStatFields() {
  static const json::Fields<LangStat> fields{
      {"ext", &LangStat::ext},
      {"files", &LangStat::files},
      {"bytes", &LangStat::bytes},
  };
  return fields;
}

const json::Fields<FileStat>& fileStatFields() {
  static const json::Fields<FileStat> fields{
      {"path", &FileStat::path},
      {"bytes", &FileStat::bytes},
  };
  return fields;
}

const json::Fields<AreaStat>& areaStatFields() {
  static const json::Fields<AreaStat> fields{
      {"name", &AreaStat::name},
      {"touches", &AreaStat::touches},
  };
  return fields;
}

// A map's keys are paths and match exactly, unlike a record's field names; std::map iterates in
// byte order of its keys, the order the JSON shows.
Status readTouches(const json::RecordReader& r, SurveyReport& s) {
  // An absent or null member is no error: the map is left as it was, which for a fresh report
  // means empty.
  const json::Value* t = r.Find("file_touches");
  if (t == nullptr || t->is_null()) return Ok();
  if (!t->is_object()) {
    return Fail(Errorf("{}: {} where an object is expected", r.PathOf("file_touches"), json::TypeText(*t)));
  }
  for (auto it = t->begin(); it != t->end(); ++it) {
    // Only integers pass. A count written as 3.0 is a floating-point value in the JSON library and
    // ends the read with an error naming the key.
    if (!it.value().is_number_integer()) {
      return Fail(Errorf("{}[{}]: {} where a whole number is expected", r.PathOf("file_touches"),
                         json::Encode(json::Value(it.key())), json::TypeText(it.value())));
    }
    s.file_touches[it.key()] = it.value().get<int64_t>();
  }
  return Ok();
}

void writeTouches(json::Value& v, const SurveyReport& s) {
  // Starting from an explicit object makes a report without history show {} here, where a
  // default-constructed value would show null.
  json::Value touches = json::Value::object();
  for (const auto& [path, n] : s.file_touches) touches[path] = n;
  v["file_touches"] = std::move(touches);
}

// An empty list is written as null, or left out; the areas always show as a list.
const json::Fields<SurveyReport>& surveyFields() {
  using json::Empty;
  // The quoted names are the stored format and need not match the members: "languages" fills
  // langs. Renaming a member is harmless, while renaming a key leaves surveys saved earlier
  // unreadable in that field.
  static const json::Fields<SurveyReport> fields{
      {"root", &SurveyReport::root},
      {"files", &SurveyReport::files},
      {"bytes", &SurveyReport::bytes},
      {"languages", &SurveyReport::langs, langStatFields(), Empty::kNull},
      {"config_with_sql", &SurveyReport::config_with_sql, fileStatFields(), Empty::kOmit},
      {"docs", &SurveyReport::docs, fileStatFields(), Empty::kOmit},
      {"docs_files", &SurveyReport::docs_files},
      {"docs_bytes", &SurveyReport::docs_bytes},
      {"scripts", &SurveyReport::scripts, fileStatFields(), Empty::kOmit},
      {"ci", &SurveyReport::ci, Empty::kOmit},
      {"forge", &SurveyReport::forge, Empty::kOmit},
      {"areas", &SurveyReport::areas, areaStatFields()},
      json::Field<SurveyReport>::Custom("file_touches", readTouches, writeTouches),
  };
  return fields;
}

}  // namespace

json::Value ToJSON(const SurveyReport& r) { return surveyFields().Write(r); }

Result<SurveyReport> DecodeSurvey(const json::Value& v) { return surveyFields().Decode(v); }

// This string ties the steps together: Sample drops repeats by it and LeakFilter looks up the
// written question under it. The area is not part of it, so README.md reached through "(root
// files)" and through "(session entry)" gives the same ID. A change of format orphans questions
// already keyed by the old one.
std::string Candidate::ID() const { return file + "#" + anchor.kind + ":" + anchor.value; }

const json::Fields<Candidate>& CandidateFields() {
  // A sampled candidate has no question yet, so its key is left out; one built from a session's
  // edits carries the request and shows it.
  static const json::Fields<Candidate> fields{
      {"area", &Candidate::area},
      {"file", &Candidate::file},
      {"anchor", &Candidate::anchor, anchors::AnchorFields()},
      {"content", &Candidate::content},
      {"touches", &Candidate::touches},
      {"question", &Candidate::question, json::Empty::kOmit},
  };
  return fields;
}

json::Value ToJSON(const Candidate& c) { return CandidateFields().Write(c); }

Result<std::vector<Candidate>> DecodeCandidates(const json::Value& v) {
  std::vector<Candidate> out;
  // A bare null counts as an empty list; any other value that is not an array is refused with its
  // type named.
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(Errorf("{} where an array of candidates is expected", json::TypeText(v)));
  if (auto st = json::ReadItems(v, "", json::NullItem::kEmptyRecord, CandidateFields(), out); !st) {
    return Fail(st.error());
  }
  return out;
}

const json::Fields<Rejected>& RejectedFields() {
  static const json::Fields<Rejected> fields{
      {"id", &Rejected::id},
      {"why", &Rejected::why},
  };
  return fields;
}

json::Value ToJSON(const Rejected& r) { return RejectedFields().Write(r); }

const json::Fields<Survival>& SurvivalFields() {
  // Two keys differ from their members: degener is written as "degenerate" and tokens as
  // "input_tokens". A question that is kept has no reason, so "why" is left out for it.
  static const json::Fields<Survival> fields{
      {"id", &Survival::id},
      {"correct", &Survival::correct},
      {"degenerate", &Survival::degener},
      {"quiet", &Survival::quiet},
      {"input_tokens", &Survival::tokens},
      {"keep", &Survival::keep},
      {"why", &Survival::why, json::Empty::kOmit},
  };
  return fields;
}

json::Value ToJSON(const Survival& s) { return SurvivalFields().Write(s); }

json::Value ToJSON(const Spend& s) {
  // The table sits inside the writer because Spend is only written here, whereas the tables that
  // other code shares have accessors.
  static const json::Fields<Spend> fields{
      {"runs", &Spend::runs},
      {"questions", &Spend::questions},
      {"input_tokens", &Spend::input_tokens},
      {"tokens_per_run", &Spend::per_run},
      {"tokens_per_question", &Spend::per_question},
      {"over_ceiling", &Spend::over_ceiling},
  };
  return fields.Write(s);
}

}  // namespace kiv::healthsetup
