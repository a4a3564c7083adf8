// The system prompt of a session: its candidate fragments, the selection by the turn's attribute
// pile, the report that shows why each fragment is in or out, the size budget a model may
// declare, and the skills a turn offers.
//
// The prompt is assembled afresh for every model call from what the store holds at that moment,
// so an edit to the active prompt, a memory, a fragment, the project or its context cache reaches
// the next request of any session. Nothing here is shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "llm/llm.h"
#include "toolhost/workspace/skills.h"

namespace kiv {
class Context;
}  // namespace kiv
namespace kiv::db {
struct Purpose;
}  // namespace kiv::db

namespace kiv::agent {

class Service;

// One candidate fragment; lives only during one assembly.
struct fragment {
  std::string name;      // the report's label; the sort key after order
  std::string category;  // a built-in category, or any text for a stored fragment
  int64_t order = 0;     // built-in: the category's order; stored: its own sort order
  std::string content;   // the text of the system message it becomes
  std::string source;    // where the text came from
  // attribute names that must all be in the pile (`requires` is a keyword)
  std::vector<std::string> requires_;
  std::vector<std::string> forbids;   // attribute names none of which may be in the pile
  bool disabled = false;              // never selected; still reported
  std::string role = "system";
};

// One row of the prompt report, also its wire form.
struct PromptFragmentRow {
  std::string Name;  // "standing" for the standing row, "skill:<name>" for a skill
  std::string Category;
  std::string Source;
  std::string Content;
  std::vector<std::string> Requires;  // left out when empty
  std::vector<std::string> Forbids;   // left out when empty
  int64_t SortOrder = 0;
  bool Matched = false;      // the selectors match the pile, whatever Disabled says
  bool Disabled = false;     // left out when false
  std::string SuppressedBy;  // why a matching fragment is left out anyway; left out when empty
  std::string Placement;     // where text outside the system prompt goes; left out when empty

  json::Value ToJSON() const;
  // The one-line form of the command-line report, without a line end.
  std::string String() const;
  bool operator==(const PromptFragmentRow&) const = default;
};

// A skill or scanned entry the inventory left out.
struct skillState {
  std::string name;    // empty for a malformed entry
  std::string path;    // the skill's directory, or the malformed entry's path
  std::string source;  // "repo" or "host"; empty for a malformed entry
  std::string desc;
  std::string why;
};

// One turn's skills: scanned once per turn, never stored.
struct SkillInventory {
  std::vector<toolhost::SkillEntry> offered;  // by source, then name
  std::vector<skillState> states;             // in the order they were met
  std::string fail;                           // why no inventory was read; empty when it was

  // The text of the skills fragment; "" when there is nothing to say.
  std::string listing() const;
  // One row per offered and per skipped skill; none for a failed inventory.
  std::vector<PromptFragmentRow> rows() const;
};

// The assembled prompt.
struct PromptAssembly {
  std::vector<llm::Message> systemMsgs;     // role and content only
  std::vector<PromptFragmentRow> report;    // every candidate, the standing row, the skill rows
};

// A prompt over its model's budget: refused whole, never cut. Carried as the payload of the
// error; recognise it with As<PromptBudgetRefusal>.
struct PromptBudgetRefusal {
  int64_t sessionID = 0;
  std::string modelPath;  // provider/model
  int64_t budgetKib = 0;
  int64_t total = 0;                    // counted bytes
  std::vector<PromptFragmentRow> rows;  // the counted rows, largest content first

  std::string Text() const;
  Error ToError() const;
};

// The order of a built-in category (surrounding white space ignored). A category outside the
// table is a broken invariant and stops the process.
int64_t fragOrder(std::string_view category);

// The selection of an assembly.
struct FragmentSelection {
  std::vector<fragment> selected;              // sorted by order, then name; stable
  std::map<size_t, std::string> suppressedBy;  // candidate position -> why it was left out anyway
};
// Keeps the enabled candidates whose selectors match names; a bare purpose drops the model,
// write, memory, skills, context and project categories wholesale.
FragmentSelection selectFragments(const std::vector<fragment>& candidates, const std::set<std::string>& names,
                                  const db::Purpose* purpose);

// One report row per candidate, in candidate order, then the standing row when the session owns
// live work. Suppression shows only on rows that match and are enabled.
std::vector<PromptFragmentRow> reportRows(Service& s, const Context& ctx, int64_t session_id,
                                          const std::vector<fragment>& candidates,
                                          const std::map<size_t, std::string>& suppressedBy,
                                          const std::set<std::string>& names);

// Whether a fragment's selectors match the pile's names.
bool selectorsMatch(const std::vector<std::string>& required, const std::vector<std::string>& forbids,
                    const std::set<std::string>& names);

// Text with every run of white space made one space, and none at either end.
std::string oneLine(std::string_view text);

// The budget check of an assembled prompt: sums the counted rows and refuses a total over
// budget_kib KiB. A budget of 0 or less never refuses.
Status checkPromptBudget(int64_t session_id, const std::vector<PromptFragmentRow>& report, int64_t budget_kib,
                         const std::string& model_path);

// How long a turn waits for its tool host's skills scan.
inline constexpr std::chrono::seconds skillsScanTimeout{5};

}  // namespace kiv::agent
