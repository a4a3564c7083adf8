// The user manual carried in the executable: the "user/" Markdown files read as numbered
// chapters (the index "manual.md" is chapter 0, then the chapters in the order of its contents
// list), the section lookup that a query names, and the chapter listing shown when nothing
// matches. The `manual` verb of the shell and the server's `manual` tool print the same texts.
//
// Pure functions over data compiled into the program; safe from any thread. Nothing is cached:
// every call reads the embedded files again (the manual is small).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"
#include "base/error.h"

namespace kiv::docs {

struct Chapter {
  int Num = 0;          // 0 for the index, then 1, 2, ... in contents order
  std::string Name;     // the file name without ".md"
  std::string Title;    // the first "# " heading, trimmed; the name when there is none
  std::string Summary;  // from the contents line; empty for the index
  std::string Text;     // the whole file
};

// The chapters, index first.
Result<std::vector<Chapter>> Chapters();
// The whole manual as one text; a failure becomes the text.
std::string Manual();

struct SectionMatch {
  std::string text;
  bool found = false;
};
// A chapter by number or name, else the section whose heading holds the words (a heading that
// begins with them first, then the shallower, then the first), else the smallest section whose
// text holds them.
SectionMatch ManualSection(const std::vector<Chapter>& chapters, std::string_view arg);
// "  %2d  %-18s %s\n" per chapter after the index.
std::string ChapterList(const std::vector<Chapter>& chapters);

// The same operations over another file set (tests).
Result<std::vector<Chapter>> ChaptersFrom(std::span<const EmbeddedFile> files);

}  // namespace kiv::docs
