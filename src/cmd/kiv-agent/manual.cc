// The manual reader: the embedded user manual on the shell.
#include <algorithm>
#include <iostream>

#include "base/flags.h"
#include "base/format.h"
#include "cmd/kiv-agent/entry.h"
#include "docs/manual.h"

namespace kiv::cmd {

int WriteManual(std::ostream& out, std::ostream& err, const std::vector<std::string>& words) {
  auto chapters = docs::Chapters();
  if (!chapters) {
    err << "kiv-agent: " << chapters.error().message() << "\n";
    return 1;
  }
  if (words.empty()) {
    out << chapters->front().Text << std::flush;
    return 0;
  }
  // Help asked for anywhere among the words (a query after "--" may be about "-h" itself).
  if (flags::HelpAmong(words)) {
    out << "usage: manual [<chapter>|<number>|<words>|all]  print the user manual carried in this binary: the "
           "contents, one chapter by name or number, the section a heading matches (or whose body text does, when "
           "no heading does), or everything\n"
        << std::flush;
    return 0;
  }
  if (words[0] == "all") {
    for (size_t i = 0; i < chapters->size(); ++i) {
      if (i > 0) out << "\n";
      out << (*chapters)[i].Text;
    }
    out << std::flush;
    return 0;
  }
  std::vector<std::string> query_words = words;
  if (auto dashes = std::ranges::find(query_words, "--"); dashes != query_words.end()) query_words.erase(dashes);
  if (query_words.empty()) {
    out << chapters->front().Text << std::flush;
    return 0;
  }
  std::string query;
  for (size_t i = 0; i < query_words.size(); ++i) query += (i > 0 ? " " : "") + query_words[i];
  auto match = docs::ManualSection(*chapters, query);
  if (match.found) {
    out << match.text << std::flush;
    return 0;
  }
  err << "kiv-agent: the manual has no chapter, heading or body text matching " << Quote(query) << "; chapters:\n"
      << docs::ChapterList(*chapters);
  return 1;
}

}  // namespace kiv::cmd
