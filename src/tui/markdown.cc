/*
 * Turns markdown into styled terminal text. New registers and checks the parser extensions. Render
 * then parses the text into a tree and feeds the iterator's events to a Writer made for that one
 * call. Inline nodes append already styled text to line_, and block nodes flush it through
 * EmitLine, which adds list and quote prefixes and wraps. Enter pushes styles, prefixes, lists and
 * link offsets that the matching Exit pops, so the two must stay paired. Blank lines between
 * blocks are deferred in pending_blank_ until another block starts.
 */
#include "tui/markdown.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include "tui/text.h"

namespace kiv::tui {

// h[] holds what each level adds over heading. h[1] and h[2] are not set here, so levels 2 and 3
// show the plain heading style.
MarkdownStyle StandardDarkMarkdownStyle() {
  MarkdownStyle s;
  s.document = Style().Fg(252);
  s.heading = Style().Fg(39).Bold();
  s.h[0] = Style().Fg(228).Bg(63).Bold();
  s.h[3] = Style().Fg(75);
  s.h[4] = Style().Fg(74);
  s.h[5] = Style().Fg(35);
  s.link = Style().Fg(30).Underline();
  s.link_text = Style().Fg(35).Bold();
  s.code = Style().Fg(203).Bg(236);
  s.code_block = Style().Fg(244);
  s.hr = Style().Fg(240);
  s.block_quote = Style().Fg(244);
  s.emph = Style().Italic();
  s.strong = Style().Bold();
  s.strikethrough = Style().Strikethrough();
  s.table_border = Style().Fg(240);
  return s;
}

MarkdownStyle StandardLightMarkdownStyle() {
  MarkdownStyle s;
  s.document = Style().Fg(234);
  s.heading = Style().Fg(27).Bold();
  s.h[0] = Style().Fg(228).Bg(63).Bold();
  s.h[3] = Style().Fg(33);
  s.h[4] = Style().Fg(32);
  s.h[5] = Style().Fg(28);
  s.link = Style().Fg(36).Underline();
  s.link_text = Style().Fg(29).Bold();
  s.code = Style().Fg(203).Bg(254);
  s.code_block = Style().Fg(242);
  s.hr = Style().Fg(249);
  s.block_quote = Style().Fg(242);
  s.emph = Style().Italic();
  s.strong = Style().Bold();
  s.strikethrough = Style().Strikethrough();
  s.table_border = Style().Fg(249);
  return s;
}

namespace {

// The extension registry belongs to the whole process, so renderers made on several threads must
// share one registration.
std::once_flag g_extensions_once;

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterDeleter {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// Extension nodes (tables, strikethrough) get their type numbers at run time and cannot be case
// labels, so they are told apart by name. The null check matters because strcmp needs two real
// strings.
bool TypeIs(cmark_node* n, const char* name) {
  const char* t = cmark_node_get_type_string(n);
  return t != nullptr && std::strcmp(t, name) == 0;
}

// One rendering: a walk over the document that writes lines.
class Writer {
 public:
  Writer(const MarkdownStyle& style, int wrap_width) : st_(style), wrap_(wrap_width) {}

  // Leaf nodes such as code blocks, HTML blocks and rules get no exit event from the iterator, so
  // their cases here both start and end the block.
  void Enter(cmark_node* n) {
    cmark_node_type type = cmark_node_get_type(n);
    switch (type) {
      case CMARK_NODE_PARAGRAPH:
        if (!in_table_) StartBlock();
        break;
      case CMARK_NODE_HEADING: {
        StartBlock();
        // The clamp keeps level - 1 inside the six entries of h.
        int level = std::clamp(cmark_node_get_heading_level(n), 1, 6);
        Style h = st_.heading.Merge(st_.h[level - 1]);
        styles_.push_back(h);
        Text(std::string(static_cast<size_t>(level), '#') + " ");
        break;
      }
      case CMARK_NODE_BLOCK_QUOTE:
        // Called before the bar is pushed, so the blank line above the quote carries no bar.
        StartBlock();
        // Marked used from the start: BlankLine then draws the bar on blank lines inside the quote
        // instead of spaces.
        prefixes_.push_back({Styled(st_.block_quote, "│ "), Styled(st_.block_quote, "│ "), true});
        styles_.push_back(st_.block_quote);
        break;
      case CMARK_NODE_LIST:
        // A nested list starts right under its item's text; only an outermost list asks for the
        // pending blank line.
        if (lists_.empty()) StartBlock();
        lists_.push_back({cmark_node_get_list_type(n) == CMARK_ORDERED_LIST, cmark_node_get_list_start(n),
                          cmark_node_get_list_tight(n) != 0});
        break;
      case CMARK_NODE_ITEM: {
        if (lists_.empty()) break;
        List& l = lists_.back();
        // Items of a loose list are separated here, before the new marker is pushed, so the blank
        // line does not carry this item's indent.
        if (!l.tight && l.items > 0) BlankLine();
        // Numbers count on from the list's start: a list starting at 3 gives "3. ", then "4. ".
        std::string marker = l.ordered ? std::to_string(l.next++) + ". " : "• ";
        ++l.items;
        if (TypeIs(n, "tasklist")) marker += cmark_gfm_extensions_get_tasklist_item_checked(n) ? "[✓] " : "[ ] ";
        // Later lines of the item are indented by the marker's own width, checkbox included: "1. "
        // gives three spaces, "10. " four.
        prefixes_.push_back({marker, std::string(static_cast<size_t>(Width(marker)), ' '), false});
        pending_blank_ = false;
        break;
      }
      case CMARK_NODE_CODE_BLOCK: {
        StartBlock();
        const char* lit = cmark_node_get_literal(n);
        std::string code = lit ? lit : "";
        // The literal ends with the line feed of its last line. Only that one is removed, so blank
        // lines at the end of the code itself stay.
        if (!code.empty() && code.back() == '\n') code.pop_back();
        Style cs = st_.document.Merge(st_.code_block);
        for (const std::string& l : SplitLines(ExpandTabs(code))) EmitLine("  " + Styled(cs, l));
        EndBlock();
        break;
      }
      case CMARK_NODE_HTML_BLOCK: {
        StartBlock();
        const char* lit = cmark_node_get_literal(n);
        std::string html = lit ? lit : "";
        while (!html.empty() && html.back() == '\n') html.pop_back();
        for (const std::string& l : SplitLines(ExpandTabs(html))) EmitLine(Styled(st_.document.Merge(st_.text), l));
        EndBlock();
        break;
      }
      case CMARK_NODE_THEMATIC_BREAK:
        StartBlock();
        EmitLine(Styled(st_.document.Merge(st_.hr), "────────"));
        EndBlock();
        break;
      case CMARK_NODE_TEXT:
        Text(Literal(n));
        break;
      case CMARK_NODE_SOFTBREAK:
        // A line break in the source is only a space, so the paragraph is wrapped anew to the
        // output width.
        Text(" ");
        break;
      case CMARK_NODE_LINEBREAK:
        FlushLine();
        break;
      case CMARK_NODE_CODE:
        line_ += Styled(st_.document.Merge(Current()).Merge(st_.code), Literal(n));
        break;
      case CMARK_NODE_HTML_INLINE:
        Text(Literal(n));
        break;
      case CMARK_NODE_EMPH:
        styles_.push_back(st_.emph);
        break;
      case CMARK_NODE_STRONG:
        styles_.push_back(st_.strong);
        break;
      case CMARK_NODE_LINK:
        styles_.push_back(st_.link_text);
        link_start_.push_back(line_.size());
        break;
      case CMARK_NODE_IMAGE:
        styles_.push_back(st_.link_text);
        Text("image: ");
        // Taken after the "image: " label, so that Exit compares only the description with the
        // URL.
        link_start_.push_back(line_.size());
        break;
      case CMARK_NODE_FOOTNOTE_REFERENCE:
        Text("[^" + Literal(n) + "]");
        break;
      default:
        if (TypeIs(n, "strikethrough")) {
          styles_.push_back(st_.strikethrough);
        } else if (TypeIs(n, "table")) {
          StartBlock();
          in_table_ = true;
          table_.clear();
        } else if (TypeIs(n, "table_header") || TypeIs(n, "table_row")) {
          table_.emplace_back();
        } else if (TypeIs(n, "table_cell")) {
          // Cells collect their text in line_ like a paragraph does; Exit moves it to table_,
          // since nothing can be written before all column widths are known.
          line_.clear();
        }
        break;
    }
  }

  void Exit(cmark_node* n) {
    cmark_node_type type = cmark_node_get_type(n);
    switch (type) {
      case CMARK_NODE_PARAGRAPH:
        if (!in_table_) {
          FlushLine();
          EndBlock();
        }
        break;
      case CMARK_NODE_HEADING:
        // Popping before the flush changes nothing in the heading's look: line_ was styled as it
        // was appended.
        styles_.pop_back();
        FlushLine();
        EndBlock();
        break;
      case CMARK_NODE_BLOCK_QUOTE:
        prefixes_.pop_back();
        styles_.pop_back();
        EndBlock();
        break;
      case CMARK_NODE_LIST:
        // Popped before EndBlock, so the enclosing list, if there is one, decides whether a blank
        // line follows.
        if (!lists_.empty()) lists_.pop_back();
        EndBlock();
        break;
      case CMARK_NODE_ITEM:
        if (!lists_.empty()) {
          // Must come before the prefix is popped, or text still held would lose its marker or
          // indent.
          FlushLine();
          if (!prefixes_.empty()) prefixes_.pop_back();
          pending_blank_ = false;
        }
        break;
      case CMARK_NODE_EMPH:
      case CMARK_NODE_STRONG:
        styles_.pop_back();
        break;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE: {
        styles_.pop_back();
        size_t start = link_start_.back();
        link_start_.pop_back();
        const char* url = cmark_node_get_url(n);
        std::string u = url ? url : "";
        // Escapes are removed to compare plain text with the URL. A hard break inside the link
        // empties line_, so the saved offset may lie past its end; min keeps substr from throwing.
        std::string shown = StripEscapes(std::string_view(line_).substr(std::min(start, line_.size())));
        // The URL is written after the text only when it adds something: an autolink already shows
        // it, and an email autolink differs only by "mailto:".
        if (!u.empty() && u != shown && "mailto:" + shown != u) {
          line_ += Styled(st_.document, " ");
          line_ += Styled(st_.document.Merge(st_.link), u);
        }
        break;
      }
      default:
        if (TypeIs(n, "strikethrough")) {
          styles_.pop_back();
        } else if (TypeIs(n, "table_cell")) {
          if (!table_.empty()) table_.back().push_back(line_);
          line_.clear();
        } else if (TypeIs(n, "table")) {
          EmitTable();
          // Cleared before EndBlock, which would otherwise drop the blank line due after the
          // table.
          in_table_ = false;
          EndBlock();
        }
        break;
    }
  }

  // Moves the output away, so it is called once, after the walk.
  std::string Finish() {
    FlushLine();
    return std::move(out_);
  }

 private:
  // What a list item or quote puts before its lines: `first` on the first line written, `rest` on
  // those after, with `used` telling which is due. Both have the same width.
  struct Prefix {
    std::string first;
    std::string rest;
    bool used;
  };
  struct List {
    bool ordered;
    int next;
    bool tight;
    int items = 0;
  };

  // Tabs take no width the layout can count: code is indented with spaces instead.
  static std::string ExpandTabs(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    int col = 0;
    for (char c : s) {
      if (c == '\t') {
        // Fills up to the next multiple of 4: in "a\tb" the tab comes at column 1 and becomes 3
        // spaces, which puts b at column 4.
        int n = 4 - col % 4;
        out.append(static_cast<size_t>(n), ' ');
        col += n;
      } else {
        out.push_back(c);
        col = c == '\n' ? 0 : col + 1;
      }
    }
    return out;
  }

  static std::string Literal(cmark_node* n) {
    const char* l = cmark_node_get_literal(n);
    return l ? l : "";
  }

  static std::string Styled(const Style& s, std::string_view text) {
    // Empty text must add no escapes, because FlushLine takes an empty line_ to mean that there is
    // nothing to write.
    if (text.empty()) return "";
    return s.Render(text);
  }

  // Merges from the outermost open node to the innermost, so strong text inside a link in a quote
  // combines all three.
  Style Current() const {
    Style s;
    for (const Style& x : styles_) s = s.Merge(x);
    return s;
  }

  void Text(std::string_view t) {
    Style s = st_.document.Merge(st_.text).Merge(Current());
    line_ += Styled(s, t);
  }

  bool InTightItem() const { return !lists_.empty() && lists_.back().tight; }

  void StartBlock() {
    if (pending_blank_) BlankLine();
    pending_blank_ = false;
  }
  void EndBlock() {
    pending_blank_ = !InTightItem();
    if (in_table_) pending_blank_ = false;
  }

  // Reads the prefixes without spending them: a marker not yet written counts as spaces and still
  // appears on the next real line. Trailing spaces are trimmed.
  void BlankLine() {
    std::string p;
    for (const Prefix& x : prefixes_) p += x.used ? x.rest : std::string(static_cast<size_t>(Width(x.first)), ' ');
    while (!p.empty() && p.back() == ' ') p.pop_back();
    out_ += p;
    out_ += '\n';
    pending_blank_ = false;
  }

  // Spends every open prefix at once. For "- - a" the first line gets both markers, "• • a", and
  // the lines after it get both indents.
  std::string TakePrefix() {
    std::string p;
    for (Prefix& x : prefixes_) {
      p += x.used ? x.rest : x.first;
      x.used = true;
    }
    return p;
  }

  void EmitLine(const std::string& content) {
    std::string p = TakePrefix();
    if (wrap_ > 0) {
      // The prefix counts against the width: wrapping at 20 after "1. " leaves 17. Deep nesting
      // can use up the whole width, so at least 1 is kept.
      int room = std::max(wrap_ - Width(p), 1);
      std::vector<std::string> lines = SplitLines(Wrap(content, room));
      for (size_t i = 0; i < lines.size(); ++i) {
        // The first call already marked the prefixes used, so this one returns the indents for
        // continuation lines.
        out_ += i == 0 ? p : TakePrefix();
        out_ += lines[i];
        out_ += '\n';
      }
      return;
    }
    out_ += p;
    out_ += content;
    out_ += '\n';
  }

  void FlushLine() {
    if (line_.empty()) return;
    EmitLine(line_);
    line_.clear();
  }

  void EmitTable() {
    size_t cols = 0;
    for (const auto& r : table_) cols = std::max(cols, r.size());
    std::vector<int> widths(cols, 0);
    for (const auto& r : table_) {
      for (size_t c = 0; c < r.size(); ++c) widths[c] = std::max(widths[c], Width(r[c]));
    }
    Style border = st_.document.Merge(st_.table_border);
    for (size_t i = 0; i < table_.size(); ++i) {
      std::string row;
      for (size_t c = 0; c < cols; ++c) {
        if (c > 0) row += Styled(border, " │ ");
        std::string cell = c < table_[i].size() ? table_[i][c] : "";
        row += cell;
        // widths[c] is the largest width in the column, so the difference is never negative and
        // the cast cannot wrap. A row with too few cells is padded as if they were empty.
        row.append(static_cast<size_t>(widths[c] - Width(cell)), ' ');
      }
      EmitLine(row);
      if (i == 0) {
        std::string rule;
        for (size_t c = 0; c < cols; ++c) {
          // As wide as the " │ " between cells, so the crossings line up: widths 3 and 2 make both
          // row and rule 8 wide.
          if (c > 0) rule += "─┼─";
          for (int k = 0; k < widths[c]; ++k) rule += "─";
        }
        EmitLine(Styled(border, rule));
      }
    }
    table_.clear();
  }

  // A reference, so the style must outlive the Writer; Render passes its own member.
  const MarkdownStyle& st_;
  int wrap_;
  std::string out_;
  std::string line_;
  std::vector<Style> styles_;
  std::vector<Prefix> prefixes_;
  std::vector<List> lists_;
  std::vector<size_t> link_start_;
  bool pending_blank_ = false;
  bool in_table_ = false;
  std::vector<std::vector<std::string>> table_;
};

}  // namespace

Result<std::unique_ptr<MarkdownRenderer>> MarkdownRenderer::New(MarkdownStyle style, int wrap_width) {
  std::call_once(g_extensions_once, [] { cmark_gfm_core_extensions_ensure_registered(); });
  // Checked here as well, so that a missing extension fails when the renderer is made and not at
  // the first text.
  for (const char* ext : {"table", "strikethrough", "autolink", "tasklist"}) {
    if (cmark_find_syntax_extension(ext) == nullptr) {
      return Fail(Errorf("markdown extension {} is not available", ext));
    }
  }
  // A negative width becomes 0, which EmitLine takes as no wrapping.
  return std::unique_ptr<MarkdownRenderer>(new MarkdownRenderer(std::move(style), std::max(wrap_width, 0)));
}

Result<std::string> MarkdownRenderer::Render(std::string_view markdown) const {
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  if (!parser) return Fail(Error("markdown: out of memory"));
  // Attached before any text is fed, since the extensions take part in parsing; without them a
  // table would come out as a paragraph.
  for (const char* ext : {"table", "strikethrough", "autolink", "tasklist"}) {
    cmark_syntax_extension* e = cmark_find_syntax_extension(ext);
    if (e == nullptr || !cmark_parser_attach_syntax_extension(parser.get(), e)) {
      return Fail(Errorf("markdown extension {} is not available", ext));
    }
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
  if (!doc) return Fail(Error("markdown: the text could not be parsed"));
  // Declared after doc and so freed before it: the iterator points into the tree but does not own
  // it.
  std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(doc.get()));
  Writer w(style_, wrap_width_);
  cmark_event_type ev;
  while ((ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
    cmark_node* n = cmark_iter_get_node(iter.get());
    if (ev == CMARK_EVENT_ENTER) {
      w.Enter(n);
    } else if (ev == CMARK_EVENT_EXIT) {
      w.Exit(n);
    }
  }
  std::string out = w.Finish();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace kiv::tui
