// Markdown (GitHub flavoured: tables, strikethrough, autolinks, task lists) rendered for the
// terminal with styles of the 256-colour table.
//
// A MarkdownStyle says how each element looks; the standard dark and light sets are starting
// points that callers adjust. The renderer keeps no state between renderings but the style, so
// one renderer may serve any number of texts; it is not guarded against concurrent use of the
// same object (callers that share one take their own lock). Parsing walks the document without
// recursion, so deeply nested input costs memory in proportion to its size, not stack.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tui/style.h"

namespace kiv::tui {

struct MarkdownStyle {
  Style document;     // everything, under the styles below
  Style text;         // plain text
  Style heading;      // every heading level
  Style h[6];         // levels 1 to 6, laid over `heading`
  Style link;         // a link's address
  Style link_text;    // a link's text
  Style code;         // inline code
  Style code_block;   // fenced and indented code
  Style hr;           // horizontal rules
  Style block_quote;  // the bar before quoted lines and their text
  Style emph;
  Style strong;
  Style strikethrough;
  Style table_border;

  bool operator==(const MarkdownStyle&) const = default;
};

MarkdownStyle StandardDarkMarkdownStyle();
MarkdownStyle StandardLightMarkdownStyle();

class MarkdownRenderer {
 public:
  // wrap_width 0 keeps paragraphs on one line each (the caller wraps).
  static Result<std::unique_ptr<MarkdownRenderer>> New(MarkdownStyle style, int wrap_width = 0);

  // The text rendered as styled terminal lines joined by line feeds (no trailing line feed).
  Result<std::string> Render(std::string_view markdown) const;

  const MarkdownStyle& style() const { return style_; }

 private:
  MarkdownRenderer(MarkdownStyle style, int wrap_width) : style_(std::move(style)), wrap_width_(wrap_width) {}
  MarkdownStyle style_;
  int wrap_width_;
};

}  // namespace kiv::tui
