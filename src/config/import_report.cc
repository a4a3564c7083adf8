// The texts a person reads about an import: the plan of one nothing blocks, and the report of why
// one is refused; and the result's wire form.
#include <algorithm>
#include <climits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "config/import.h"

namespace kiv::config {
namespace {

// The text followed by blanks up to width; a text already that wide gets exactly one blank.
std::string pad(std::string_view text, size_t width) {
  // The column callers pass the longest entry plus at least one, so this branch is for a caller
  // whose width is too small: the blank still keeps the text apart from what follows.
  if (text.size() >= width) return std::string(text) + " ";
  return std::string(text) + std::string(width - text.size(), ' ');
}

// Gives the byte length of the longest text that select picks, or 0 for an empty list. Callers add
// 2 before handing it to pad, which leaves two blanks after the longest entry.
template <class T, class F>
size_t columnWidth(const std::vector<T>& items, F select) {
  size_t w = 0;
  for (const T& it : items) w = std::max(w, std::string_view(select(it)).size());
  return w;
}

// The label comes from the path's prefix, and whatever matches none of the three is taken for a
// project. The root flag therefore matters for projects alone.
std::string nodeLabel(std::string_view path, bool root) {
  if (path.starts_with("providers/")) return "provider";
  if (path.starts_with("models/")) return "model";
  if (path.starts_with("prompt-fragments/")) return "prompt fragment";
  return root ? "root project" : "project";
}

// Run before splitLines, because a text ending in a newline would otherwise add a blank last line
// to the plan.
std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The result has at least one element: "" gives one empty line and "a\nb" gives "a" and "b".
// PlanText relies on this when it takes value[0] without a check.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    size_t nl = s.find('\n', at);
    if (nl == std::string::npos) {
      out.push_back(s.substr(at));
      return out;
    }
    out.push_back(s.substr(at, nl - at));
    at = nl + 1;
  }
}

}  // namespace

// An answered placeholder has its answer as the effective value, which is what the run writes and
// so what both forms show; one left unanswered is still the reference and shows its name.
std::string planValue(const Value& value) {
  if (value.kind == ValueRef) return value.ref;
  // A list of a and b reads "[a, b]", and an empty list reads "[]".
  if (value.kind == ValueList) return fmt::format("[{}]", fmt::join(value.list, ", "));
  return value.Text();
}

// Unlike planValue, this passes strings through Quote and says in words that a value is an
// unanswered placeholder, so the two forms of one value can differ. Report prints this form beside
// the stored value.
std::string conflictValue(const Value& value) {
  if (value.kind == ValueRef) return "the placeholder " + value.ref + " in the fragment";
  if (value.kind == ValueString) return Quote(value.str);
  if (value.kind == ValueList) return fmt::format("[{}]", fmt::join(value.list, ", "));
  return value.Text();
}

// Expects a result for which Refused() is false. A node with the action "conflict" would enter
// neither count below and would be listed with its kind's label, as if it were to be created.
std::string PlanText(std::string_view file, const ImportResult& res) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("plan: {} → this server", file));
  size_t creates = 0, skips = 0;
  for (const PlanNode& n : res.Nodes) {
    if (n.Action == "create") ++creates;
    if (n.Action == "skip") ++skips;
  }
  if (!res.Nodes.empty()) {
    // The parenthesis opened here is closed two lines down, after the optional breakdown. Three
    // nodes with one skipped give "nodes (3: 2 to create, 1 skipped as identical):", and with none
    // skipped "nodes to create (3):".
    std::string head = fmt::format("  {} ({}", skips > 0 ? "nodes" : "nodes to create", res.Nodes.size());
    if (skips > 0) head += fmt::format(": {} to create, {} skipped as identical", creates, skips);
    lines.push_back(head + "):");
    size_t width = columnWidth(res.Nodes, [](const PlanNode& n) -> const std::string& { return n.Path; }) + 2;
    for (const PlanNode& n : res.Nodes) {
      lines.push_back("    " + pad(n.Path, width) + (n.Action == "skip" ? "skipped (identical)" : nodeLabel(n.Path, n.Root)));
    }
  }
  if (!res.References.empty()) {
    // One reference that the fragment itself creates is enough to change the heading, since "must
    // already exist here" would then be untrue of that reference.
    bool carried = std::any_of(res.References.begin(), res.References.end(),
                               [](const PlanReference& r) { return r.InFragment; });
    lines.push_back(carried ? "  references (must exist here, or be created by this fragment):"
                            : "  references (must already exist here; this fragment creates none):");
    size_t width = 0;
    // The printed label is put together from two fields, so its width is summed here, with 1 for
    // the slash, instead of going through columnWidth. "providers/a" measures 11 and is padded to
    // 12.
    for (const PlanReference& r : res.References) width = std::max(width, r.Kind.size() + 1 + r.Name.size());
    for (const PlanReference& r : res.References) {
      // InFragment is tested first, so a reference with both flags set reads "created here".
      lines.push_back("    " + pad(r.Kind + "/" + r.Name, width + 1) +
                      (r.InFragment ? "created here" : r.Exists ? "exists" : "missing"));
    }
  }
  if (!res.Placeholders.empty()) {
    int places = 0;
    // Count is the number of places one placeholder is used, so the heading shows distinct names
    // first and then the total of their uses.
    for (const PlanPlaceholder& p : res.Placeholders) places += p.Count;
    lines.push_back(fmt::format("  placeholders ({}, {} places):", res.Placeholders.size(), places));
    size_t width = columnWidth(res.Placeholders, [](const PlanPlaceholder& p) -> const std::string& { return p.Name; }) + 2;
    for (const PlanPlaceholder& p : res.Placeholders) {
      std::string line = fmt::format("    {}{} place(s)   {}", pad(p.Name, width), p.Count, fmt::join(p.Nodes, ", "));
      if (p.Answered) line += "   — answered";
      lines.push_back(line);
      for (const std::string& l : splitLines(trimTrailingNewlines(p.Description))) lines.push_back("        " + l);
    }
  }
  if (!res.Summary.empty()) {
    lines.push_back("  capability summary (every set field, by the effect it has):");
    for (const PlanSummaryGroup& g : res.Summary) {
      lines.push_back(fmt::format("    {}:", g.Group));
      // The width is taken per group, so a long node path in one group does not push out the
      // columns of the others.
      size_t width = columnWidth(g.Lines, [](const PlanSummaryLine& l) -> const std::string& { return l.Node; }) + 2;
      for (const PlanSummaryLine& l : g.Lines) {
        // A value may span lines. The first goes on the field's own line and the rest follow below
        // it, indented by eight blanks.
        auto value = splitLines(trimTrailingNewlines(l.Value));
        lines.push_back(fmt::format("      {}{} {}", pad(l.Node, width), l.Field, value[0]));
        for (size_t i = 1; i < value.size(); ++i) lines.push_back("        " + value[i]);
      }
    }
  }
  for (const std::string& w : res.Warnings) lines.push_back("  " + w);
  // With conflicts present nothing is printed about them here; Report is the text that lists them.
  if (res.Conflicts.empty()) lines.push_back("  conflicts: none");
  // Tested before Applied, so an applied run that had nothing to create still reads "Nothing has
  // been written".
  if (creates == 0) {
    lines.push_back(res.Nodes.empty()
                        ? "Nothing has been written. The fragment carries no node."
                        : "Nothing has been written. Every node the fragment carries is already here, identical.");
  } else if (res.Applied) {
    lines.push_back(fmt::format("applied: created {} node(s):", creates));
    // The list is taken from the planned actions, not from Created, so that it agrees with the
    // count in the line above it.
    for (const PlanNode& n : res.Nodes) {
      if (n.Action == "create") lines.push_back("  " + n.Path);
    }
  } else {
    lines.push_back(fmt::format("Nothing has been written. Re-run with --apply to create the {} node(s).", creates));
  }
  // The lines are joined without a newline after the last one; a caller that needs one adds it.
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The commands in these texts must follow the command line's own syntax by hand; nothing here
// checks them against it.
std::vector<std::string> conflictAdvice(const std::vector<PlanConflictField>& conflicts) {
  std::vector<std::string> seen, out;
  for (const PlanConflictField& c : conflicts) {
    // A node with several differing fields is handled at its first conflict, so Builtin is read
    // from that entry alone.
    if (std::find(seen.begin(), seen.end(), c.Node) != seen.end()) continue;
    seen.push_back(c.Node);
    // The cut is at the first slash, so a nested project keeps its whole path: "projects/a/b"
    // gives the kind "projects" and the rest "a/b", which is what the commands take.
    size_t cut = c.Node.find('/');
    std::string kind = c.Node.substr(0, cut);
    std::string rest = cut == std::string::npos ? "" : c.Node.substr(cut + 1);
    if (kind == "models") {
      // The advice for a model offers field changes and no removal, unlike that for ordinary
      // projects, providers and prompt fragments. The format takes the node path once and then the
      // name once per command, six times.
      out.push_back(fmt::format(
          "{}: change it field by field (`model effort {} [effort]`, `model roundtrip {} <policy>`, `model max-tokens {} "
          "[tokens]`, `model usable-context {} [tokens]`, `model cap {} <cap>`, `model cost {} <input> <cache_read> "
          "<cache_write> <output> <currency> [<cache_write_1h>]`)",
          c.Node, rest, rest, rest, rest, rest, rest));
    } else if (kind == "projects" && c.Builtin) {
      // A built-in project is never removed and takes only its limits.
      out.push_back(fmt::format(
          "{}: a built-in project, which stays: change its limits field by field (`project set {} <field> …` takes "
          "context_budget, max_turn_iterations and cost_ceiling) and leave its other fields out of the file",
          c.Node, rest));
    } else if (kind == "projects") {
      // The conflicting project itself is removed: removing its root would take siblings the
      // fragment does not carry.
      out.push_back(fmt::format("{}: remove it (`project rm -r {}`) or change it field by field (`project set {} <field> …`)",
                                c.Node, rest, rest));
    } else if (kind == "providers") {
      out.push_back(fmt::format("{}: remove it (`provider rm {}`) or change it field by field (`provider set {} <field> …`)",
                                c.Node, rest, rest));
    } else if (kind == "prompt-fragments") {
      out.push_back(fmt::format(
          "{}: remove it (`prompt fragment rm {}`) or change it field by field (`prompt fragment set {} [<content>] "
          "[--requires …] [--forbids …] [--category <cat>] [--order N] [--enabled true|false]`)",
          c.Node, rest, rest));
    }
  }
  // A node of some other kind has been passed over without an advice line, though Report still
  // lists its conflict.
  return out;
}

std::string ImportResult::Report() const {
  std::string text;
  if (!Conflicts.empty()) {
    text = "conflicts (nothing has been written):";
    for (const PlanConflictField& c : Conflicts) {
      text += fmt::format("\n  {}: {} is {} here, {} in the fragment", c.Node, c.Field, c.Here, c.Fragment);
    }
    // The number counts differing fields, while the advice below has one line per node: a node
    // that differs in two fields gives "2 conflict(s)" and one line of advice.
    text += fmt::format(
        "\n\nrefused: {} conflict(s). An import never edits an existing node. To take the fragment's values for "
        "a node, remove it first or change it field by field, then re-run:",
        Conflicts.size());
    for (const std::string& a : conflictAdvice(Conflicts)) text += "\n  " + a;
  }
  for (const std::string& r : Refusals) {
    // The blank line goes between blocks only, so a report made of refusals alone starts with its
    // first refusal.
    if (!text.empty()) text += "\n\n";
    text += r;
  }
  return text;
}

// ---- wire form ----

nlohmann::ordered_json ImportResult::ToJSON() const {
  using J = nlohmann::ordered_json;
  J j;
  // Starts as null, and push_back turns a null into an array. A result without nodes therefore
  // carries "nodes": null, while the optional lists further down are left out when empty. The
  // fields of a node and the lines of a group behave the same way.
  J nodes = nullptr;
  for (const PlanNode& n : Nodes) {
    J fields = nullptr;
    for (const PlanField& f : n.Fields) fields.push_back(J{{"field", f.Field}, {"value", f.Value}});
    nodes.push_back(J{{"path", n.Path}, {"action", n.Action}, {"root", n.Root}, {"fields", std::move(fields)}});
  }
  j["nodes"] = std::move(nodes);
  if (!References.empty()) {
    J refs = J::array();
    for (const PlanReference& r : References) {
      J needed = J::array();
      for (const PlanNeededBy& n : r.NeededBy) needed.push_back(J{{"node", n.Node}, {"field", n.Field}});
      refs.push_back(J{{"kind", r.Kind},
                       {"name", r.Name},
                       {"exists", r.Exists},
                       {"in_fragment", r.InFragment},
                       {"needed_by", std::move(needed)}});
    }
    j["references"] = std::move(refs);
  }
  if (!Placeholders.empty()) {
    J list = J::array();
    for (const PlanPlaceholder& p : Placeholders) {
      // Written out by hand because an empty vector would convert to [] and not to the null used
      // for empty lists elsewhere.
      J nodes_of = p.Nodes.empty() ? J(nullptr) : J(p.Nodes);
      list.push_back(J{{"name", p.Name},
                       {"description", p.Description},
                       {"count", p.Count},
                       {"nodes", std::move(nodes_of)},
                       {"answered", p.Answered}});
    }
    j["placeholders"] = std::move(list);
  }
  if (!Summary.empty()) {
    J groups = J::array();
    for (const PlanSummaryGroup& g : Summary) {
      J lines = nullptr;
      for (const PlanSummaryLine& l : g.Lines) lines.push_back(J{{"node", l.Node}, {"field", l.Field}, {"value", l.Value}});
      groups.push_back(J{{"group", g.Group}, {"lines", std::move(lines)}});
    }
    j["summary"] = std::move(groups);
  }
  if (!Conflicts.empty()) {
    J list = J::array();
    for (const PlanConflictField& c : Conflicts) {
      J one{{"node", c.Node}, {"field", c.Field}, {"here", c.Here}, {"fragment", c.Fragment}};
      // Left out when false; FromJSON then keeps the member's default, which is false as well.
      if (c.Builtin) one["builtin"] = true;
      list.push_back(std::move(one));
    }
    j["conflicts"] = std::move(list);
  }
  if (!Refusals.empty()) j["refusals"] = Refusals;
  if (!Warnings.empty()) j["warnings"] = Warnings;
  if (!Created.empty()) j["created"] = Created;
  // Written in both cases, so a reader can tell a plan from an applied import without relying on a
  // missing key.
  j["applied"] = Applied;
  return j;
}

namespace {

// Reads the members of one answer object; the first fault is kept and reported once.
class reader {
 public:
  // Holds a reference to the JSON value, which must outlive the reader. The where text is the
  // prefix of its error messages, such as "import result: nodes".
  reader(const nlohmann::ordered_json& j, std::string where) : j_(j), where_(std::move(where)) {}
  // To be called before the members are read: find on a JSON value that is not an object reports
  // nothing found, so without this check such a value would pass as an object with no members.
  bool object() {
    if (!j_.is_object()) fail("is not an object");
    return err_.empty();
  }
  void text(const char* key, std::string& out) {
    auto it = j_.find(key);
    // A missing or null member leaves out as it was, so the struct's default stands. The other
    // member readers do the same.
    if (it == j_.end() || it->is_null()) return;
    if (!it->is_string()) return fail(fmt::format("{} is not a string", key));
    out = it->get<std::string>();
  }
  void flag(const char* key, bool& out) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return;
    if (!it->is_boolean()) return fail(fmt::format("{} is not true or false", key));
    out = it->get<bool>();
  }
  void number(const char* key, int& out) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return;
    // A number written with a fraction, even 3.0, is stored as floating point and fails this test.
    if (!it->is_number_integer()) return fail(fmt::format("{} is not a whole number", key));
    int64_t v = it->get<int64_t>();
    // Checked in 64 bits before the narrowing cast, so 2147483648 is refused instead of wrapping.
    // An unsigned value too large for int64_t comes out negative and is caught by the first half.
    if (v < 0 || v > INT32_MAX) return fail(fmt::format("{} is out of range", key));
    out = static_cast<int>(v);
  }
  void texts(const char* key, std::vector<std::string>& out) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return;
    if (!it->is_array()) return fail(fmt::format("{} is not a list", key));
    for (const auto& v : *it) {
      // Null is accepted for the whole list but not for an entry. Entries read before the bad one
      // stay in out, which does no harm because FromJSON discards the result on an error.
      if (!v.is_string()) return fail(fmt::format("{} holds an entry that is not a string", key));
      out.push_back(v.get<std::string>());
    }
  }
  // The objects of a list member, each read by f.
  template <class F>
  void each(const char* key, F f) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return;
    if (!it->is_array()) return fail(fmt::format("{} is not a list", key));
    for (const auto& v : *it) {
      // The nested reader gets a longer prefix, so a fault deep down names its way there, as in
      // "import result: nodes: fields: value is not a string".
      reader sub(v, fmt::format("{}: {}", where_, key));
      // The nested message already begins with this reader's prefix and fail adds it again, so the
      // prefix and its ": " are cut off first.
      if (!sub.object()) return fail(sub.err_.substr(where_.size() + 2));
      f(sub);
      if (!sub.err_.empty()) {
        // Copied directly, since the nested message already carries the full prefix. Reading of
        // this list stops here, after f has handled the faulty entry.
        err_ = sub.err_;
        return;
      }
    }
  }
  Status status() const { return err_.empty() ? Ok() : Fail(Error(err_)); }

 private:
  void fail(std::string what) {
    if (err_.empty()) err_ = fmt::format("{}: {}", where_, what);
  }
  const nlohmann::ordered_json& j_;
  std::string where_;
  std::string err_;
};

}  // namespace

Result<ImportResult> ImportResult::FromJSON(const nlohmann::ordered_json& j) {
  ImportResult r;
  reader in(j, "import result");
  // The callbacks below check nothing but JSON types: an action that is none of the known three is
  // accepted, and an empty object reads as an empty result.
  if (!in.object()) return Fail(in.status().error());
  in.each("nodes", [&](reader& n) {
    PlanNode p;
    n.text("path", p.Path);
    n.text("action", p.Action);
    n.flag("root", p.Root);
    n.each("fields", [&](reader& f) {
      PlanField pf;
      f.text("field", pf.Field);
      f.text("value", pf.Value);
      p.Fields.push_back(std::move(pf));
    });
    r.Nodes.push_back(std::move(p));
  });
  in.each("references", [&](reader& n) {
    PlanReference p;
    n.text("kind", p.Kind);
    n.text("name", p.Name);
    n.flag("exists", p.Exists);
    n.flag("in_fragment", p.InFragment);
    n.each("needed_by", [&](reader& f) {
      PlanNeededBy b;
      f.text("node", b.Node);
      f.text("field", b.Field);
      p.NeededBy.push_back(std::move(b));
    });
    r.References.push_back(std::move(p));
  });
  in.each("placeholders", [&](reader& n) {
    PlanPlaceholder p;
    n.text("name", p.Name);
    n.text("description", p.Description);
    n.number("count", p.Count);
    n.texts("nodes", p.Nodes);
    n.flag("answered", p.Answered);
    r.Placeholders.push_back(std::move(p));
  });
  in.each("summary", [&](reader& n) {
    PlanSummaryGroup g;
    n.text("group", g.Group);
    n.each("lines", [&](reader& f) {
      PlanSummaryLine l;
      f.text("node", l.Node);
      f.text("field", l.Field);
      f.text("value", l.Value);
      g.Lines.push_back(std::move(l));
    });
    r.Summary.push_back(std::move(g));
  });
  in.each("conflicts", [&](reader& n) {
    PlanConflictField c;
    n.text("node", c.Node);
    n.text("field", c.Field);
    n.text("here", c.Here);
    n.text("fragment", c.Fragment);
    n.flag("builtin", c.Builtin);
    r.Conflicts.push_back(std::move(c));
  });
  in.texts("refusals", r.Refusals);
  in.texts("warnings", r.Warnings);
  in.texts("created", r.Created);
  in.flag("applied", r.Applied);
  // Errors gather in the reader while the members are read, so this check must come after the last
  // of them; it keeps a half-filled result from being returned.
  if (auto st = in.status(); !st) return Fail(st.error());
  return r;
}

}  // namespace kiv::config
