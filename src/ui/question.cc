// The question box: the question tool's prompt and options over the transcript, picked with the
// arrows, enter or a digit, or answered in the person's own words when the question allows it.
// Exactly one reply goes into the question's slot, whatever ends the box.
#include <algorithm>

#include "tui/text.h"
#include "ui/boxes.h"
#include "ui/model.h"
#include "ui/overlay.h"

namespace kiv::ui {

namespace {

constexpr std::string_view kHint = "↑↓ select · enter accept · esc dismiss";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A prompt or option as one shown text: outside bytes made safe, line feeds kept for wrapping.
std::string shown(const std::string& s) { return sanitizeText(s); }

bool isASCIISpace(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f'; }

std::string trimmed(const std::string& s) {
  std::u32string r = tui::ToRunes(s);
  size_t a = 0, b = r.size();
  while (a < b && isASCIISpace(r[a])) ++a;
  while (b > a && isASCIISpace(r[b - 1])) --b;
  return tui::FromRunes(std::u32string_view(r).substr(a, b - a));
}

}  // namespace

int boxWidth(int width) {
  int w = std::min(width - 4, 72);
  if (w < 10) w = width - 2;
  return std::max(w, 4);
}

QuestionMsg Question(std::string prompt, std::vector<std::string> options, bool allowCustom,
                     std::shared_ptr<QuestionSlot> reply) {
  if (!reply) reply = std::make_shared<QuestionSlot>();
  return QuestionMsg{std::move(prompt), std::move(options), allowCustom, std::move(reply)};
}

std::function<Result<std::string>(const Context&, const std::string&, const std::vector<std::string>&, bool)>
AskHook(std::function<void(tui::Msg)> post) {
  return [post = std::move(post)](const Context& ctx, const std::string& prompt,
                                  const std::vector<std::string>& options, bool allowCustom) -> Result<std::string> {
    auto slot = std::make_shared<QuestionSlot>();
    if (post) post(Question(prompt, options, allowCustom, slot));
    auto r = slot->Wait(ctx);
    if (!r) return Fail(r.error());
    if (r->Canceled) return Fail(Error(std::string("question dismissed by the user")));
    return r->Answer;
  };
}

tui::Cmd Model::updateQuestion(const QuestionMsg& q) {
  // A newer question replaces an open one; the older slot gets no reply and its asker waits
  // for its own context to end. What was being typed is put aside, not lost.
  if (!asking) qDraft = input.Value();
  asking = true;
  qPrompt = q.Prompt;
  qOptions = q.Options;
  qAllowCustom = q.AllowCustom;
  qReply = q.Reply ? q.Reply : std::make_shared<QuestionSlot>();
  qSel = 0;
  qText.clear();
  qWinStart = 0;
  input.Reset();
  input.SetPrompt("? ");
  input.SetPlaceholder("answering…");
  refresh();
  // A compact box whose prompt runs into the list opens on the options.
  if (ui::qLayout l = qLayout(); l.compact && !l.optSpan.empty()) {
    qWinStart = l.optSpan[0].first;
  }
  return {};
}

void Model::settleQuestion() {
  // A resize lays the box out anew, and the window kept from the old layout may show only the
  // prompt: the options and the border have the rows first, so a compact box goes back to its
  // options (the prompt a scroll away above them) and the selected option comes into view.
  ui::qLayout l = qLayout();
  if (l.compact && !l.optSpan.empty()) qWinStart = std::max(qWinStart, l.optSpan[0].first);
  if (!qSelectionTopVisible(l) || !qSelectionBottomVisible(l)) qWinStart = qClampWindow(l);
  qWinStart = std::clamp(qWinStart, 0, std::max(l.docLen - l.listRows, 0));
}

ui::qLayout Model::qLayout() const {
  ui::qLayout l;
  int boxW = boxWidth(width);
  l.innerW = boxW - 2;
  l.textW = std::max(boxW - 6, 1);
  std::vector<std::string> prompt = wrapLines(shown(qPrompt), l.textW);
  std::vector<std::vector<std::string>> options;
  int optLines = 0;
  for (const auto& o : qOptions) {
    options.push_back(wrapLines(shown(o), l.textW));
    optLines += static_cast<int>(options.back().size());
  }
  // Lays out the prompt and the options for a box of at most maxH rows, of which `fixed` are
  // neither title nor list; `spacer` puts a blank line between the prompt and the options.
  auto lay = [&](int maxH, int fixed, size_t titleCap, bool spacer) {
    l.title.clear();
    l.doc.clear();
    l.optSpan.clear();
    for (size_t i = 0; i < prompt.size(); ++i) {
      if (i < titleCap) {
        l.title.push_back(prompt[i]);
      } else {
        l.doc.push_back(qLine{prompt[i], -1});
      }
    }
    if (spacer) l.doc.push_back(qLine{"", -2});
    for (size_t i = 0; i < options.size(); ++i) {
      int first = static_cast<int>(l.doc.size());
      for (auto& line : options[i]) l.doc.push_back(qLine{line, static_cast<int>(i)});
      l.optSpan.emplace_back(first, static_cast<int>(l.doc.size()));
    }
    l.docLen = static_cast<int>(l.doc.size());
    l.listRows = std::min(l.docLen, std::max(maxH - static_cast<int>(l.title.size()) - fixed, 1));
  };
  const int pane = overlayRows();
  int maxH = std::max(pane - 2, 3);
  int fixedRows = qAllowCustom ? 4 : 2;
  lay(maxH, fixedRows, static_cast<size_t>(std::max(maxH - fixedRows - 1, 1)), true);
  // The roomy box suits a pane that holds it whole with a few option lines in view; a shorter
  // pane gets the compact one, so the options show and the bottom border stays on screen.
  const int rows = static_cast<int>(l.title.size()) + l.listRows + fixedRows;
  if (optLines == 0 || (l.listRows >= std::min(optLines, 3) && rows <= pane)) return l;
  l.compact = true;
  maxH = std::max(pane, 3);
  fixedRows = qAllowCustom ? 2 : 1;  // the custom row, the bottom border
  int want = std::min(optLines, std::max(maxH - fixedRows - 1, 1));
  lay(maxH, fixedRows, static_cast<size_t>(std::max(maxH - fixedRows - want, 1)), false);
  return l;
}

bool Model::customSelected() const { return qAllowCustom && qSel == static_cast<int>(qOptions.size()); }

bool Model::qSelectionTopVisible(const ui::qLayout& l) const {
  if (customSelected()) return true;
  if (qSel < 0 || qSel >= static_cast<int>(l.optSpan.size())) return true;
  return l.optSpan[qSel].first >= qWinStart;
}

bool Model::qSelectionBottomVisible(const ui::qLayout& l) const {
  if (customSelected()) return true;
  if (qSel < 0 || qSel >= static_cast<int>(l.optSpan.size())) return true;
  return qWinStart + l.listRows >= l.optSpan[qSel].second;
}

int Model::qClampWindow(const ui::qLayout& l) const {
  if (customSelected() || qSel < 0 || qSel >= static_cast<int>(l.optSpan.size())) return qWinStart;
  auto [first, end] = l.optSpan[qSel];
  int start = std::min(first, qWinStart);
  if (start + l.listRows < end) start = end - first > l.listRows ? first : end - l.listRows;
  return std::max(start, 0);
}

std::string Model::overlayBox() const {
  ui::qLayout l = qLayout();
  const tui::Style pad = tui::Style().Width(l.innerW);
  const std::string bar = ch.overlayBorder.Render("│");
  auto row = [&](const std::string& cells) { return bar + cells + bar; };
  std::vector<std::string> rows;

  const std::string& head = l.title.front();
  rows.push_back(ch.overlayBorder.Render("┌─ " + head + " ─" + repeat("─", std::max(l.textW - tui::Width(head), 0)) +
                                         "┐"));
  for (size_t i = 1; i < l.title.size(); ++i) {
    rows.push_back(row(ch.overlayBorder.Render(pad.Render("  " + l.title[i]))));
  }

  int start = std::min(std::max(l.docLen - l.listRows, 0), qWinStart);
  for (int i = start; i < start + l.listRows && i < l.docLen; ++i) {
    const qLine& line = l.doc[i];
    if (line.opt == -2) {
      rows.push_back(row(pad.Render("")));
    } else if (line.opt == -1) {
      rows.push_back(row(ch.overlayBorder.Render(pad.Render("  " + line.text))));
    } else if (line.opt == qSel && !customSelected()) {
      rows.push_back(row(ch.overlaySelect.Render(pad.Render("  " + line.text))));
    } else {
      rows.push_back(row(pad.Render("  " + line.text)));
    }
  }

  if (qAllowCustom) {
    if (!l.compact) rows.push_back(row(pad.Render("")));
    if (customSelected()) {
      // The typed text on one row; its end stays in view as it grows.
      std::string typed = sanitizeText(qText);
      std::replace(typed.begin(), typed.end(), '\n', ' ');
      std::string field = "✎ " + typed + "█";
      if (tui::Width(field) > l.innerW) field = "…" + fieldTail(field, l.innerW - 1);
      rows.push_back(row(ch.overlaySelect.Render(pad.Render(field))));
    } else {
      rows.push_back(row(ch.overlayMuted.Render(pad.Render(tui::Truncate("✎ type an answer…", l.innerW, "…")))));
    }
  }
  if (!l.compact) rows.push_back(row(pad.Render("")));

  std::string hint = tui::Truncate(kHint, l.textW, "…");
  rows.push_back(ch.overlayBorder.Render("└─ " + hint + " ─" + repeat("─", std::max(l.textW - tui::Width(hint), 0)) +
                                         "┘"));
  return tui::JoinLines(rows);
}

tui::Cmd Model::questionKey(const tui::Key& key) {
  const std::string name = key.paste ? std::string() : key.String();
  const int n = static_cast<int>(qOptions.size());
  const ui::qLayout l = qLayout();
  if (name == "up") {
    if (qSel > 0 && qSelectionTopVisible(l)) {
      --qSel;
      qWinStart = qClampWindow(l);
    } else if (qWinStart > 0) {
      --qWinStart;
    } else {
      return {};
    }
    refresh();
    return {};
  }
  if (name == "down") {
    int last = qAllowCustom ? n : n - 1;
    if (qSel < last && qSelectionBottomVisible(l)) {
      ++qSel;
      qWinStart = qClampWindow(l);
    } else if (qSel < n && qWinStart + l.listRows < l.docLen) {
      ++qWinStart;
    } else {
      return {};
    }
    refresh();
    return {};
  }
  if (name == "enter") {
    if (customSelected()) {
      std::string answer = trimmed(qText);
      if (answer.empty()) return {};
      return answerQuestion(QuestionReply{answer, false});
    }
    if (qSel >= 0 && qSel < n) return answerQuestion(QuestionReply{qOptions[qSel], false});
    return {};
  }
  if (name == "esc") return answerQuestion(QuestionReply{"", true});
  if (name == "backspace") {
    if (!customSelected() || qText.empty()) return {};
    std::u32string r = tui::ToRunes(qText);
    r.resize(static_cast<size_t>(tui::GraphemeStartBefore(r, static_cast<int>(r.size()))));
    qText = tui::FromRunes(r);
    refresh();
    return {};
  }
  if (customSelected()) {
    std::string text = key.Text();
    if (text.empty()) return {};
    qText += text;
    refresh();
    return {};
  }
  // A digit picks an option: "1" the first, and the characters after "9" the options past
  // the ninth.
  if (qSel < n && key.type == tui::KeyType::kRunes && !key.paste && key.runes.size() == 1 && key.runes[0] >= U'1') {
    char32_t idx = key.runes[0] - U'1';
    if (idx < static_cast<char32_t>(n)) return answerQuestion(QuestionReply{qOptions[idx], false});
  }
  return {};
}

tui::Cmd Model::answerQuestion(QuestionReply reply) {
  Item it;
  it.Kind = KindSystem;
  it.Question = true;
  it.Content = qPrompt + (reply.Canceled ? " → dismissed" : " → " + reply.Answer);
  addBlock(std::move(it));
  if (qReply) qReply->Put(std::move(reply));
  asking = false;
  qPrompt.clear();
  qOptions.clear();
  qReply.reset();
  qAllowCustom = false;
  qSel = 0;
  qText.clear();
  qWinStart = 0;
  input.Reset();
  input.SetPrompt("> ");
  input.SetPlaceholder("message or /command (ctrl+c to quit)");
  if (!qDraft.empty()) input.SetValue(qDraft);
  qDraft.clear();
  settleInput();
  refresh();
  return {};
}

}  // namespace kiv::ui
