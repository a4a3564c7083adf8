#include "toolhost/git/gitargs.h"

#include <algorithm>
#include <map>
#include <utility>

namespace kiv::toolhost {

namespace {

enum class Takes {
  kNothing,
  kRequired,  // the rest of its word, else the next word, whatever it is
  kOptional,  // only the rest of its word
  kOwnWord,   // only the rest of its word, and written without one git does not know it
  kNextIfAny, // the rest of its word, else the next word when one follows (the ref filters)
};

// One option of a subcommand's table.
struct Entry {
  char letter = 0;        // 0: no short form
  std::string_view name;  // empty: no long form
  Takes takes = Takes::kNothing;
  bool runs = false;   // makes git run a program, write a file or reach past what it names
  bool first = false;  // read by the command's own parser before its revision reader
  bool negates = true; // git takes "--no-<name>" for it
  bool diff = false;   // one of the diff options, which git's option parser reads (clusters too)
};

// How a subcommand reads the words after it.
enum class Mode {
  kOptions,    // options and positional words in any order, until "--" or "--end-of-options"
  kRevisions,  // a literal "--" anywhere starts the paths; the command's own options first
  kStashSplit, // words beginning with "-" go to the revision reader, the others to stash
  kPassthrough // every word beginning with "-" is an option of its own, with no value but after "="
};

struct Table {
  Mode mode = Mode::kOptions;
  bool numbers = false;  // takes a count written as digits ("-5")
  bool verbs = false;    // its first positional word is a verb, which may have a table of its own
  // Whether a long option may be abbreviated: not where the command hands what its own parser
  // does not know to the revision reader, which takes only whole names.
  bool abbrev = true;
  // blame and shortlog: each word is read against the command's own options first (entries marked
  // first, abbreviations and clusters taken), and what they do not know goes whole to the
  // revision reader, which takes whole names only.
  bool own_first = false;
  std::vector<Entry> entries;
};

// A table from its text: entries separated by spaces, each "x/name", "name" or "x/" (a letter
// alone), followed by "=" when it requires a value, "?" when it takes one only in its own word,
// ":" when it must have one in its own word, "*" when it takes the next word when one follows,
// then "!" when it runs or writes, "^" when the command reads it before its revisions and "~" when
// git takes no "--no-" form of it. "#" says the command takes "-NUM"; a part that begins with "@"
// holds options none of which git negates (the revision reader's, which names each negation it
// takes as an option of its own).
Table table(Mode mode, std::initializer_list<std::string_view> parts, bool verbs = false) {
  Table t;
  t.mode = mode;
  t.verbs = verbs;
  for (std::string_view text : parts) {
    bool negates = true, diff = false;
    if (text.starts_with("@")) {
      negates = false;
      text.remove_prefix(1);
    }
    if (text.starts_with("&")) {
      diff = true;
      text.remove_prefix(1);
    }
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && text[i] == ' ') ++i;
      size_t j = text.find(' ', i);
      if (j == std::string_view::npos) j = text.size();
      std::string_view tok = text.substr(i, j - i);
      i = j;
      if (tok.empty()) continue;
      if (tok == "#") {
        t.numbers = true;
        continue;
      }
      Entry e;
      e.negates = negates;
      e.diff = diff;
      while (!tok.empty() && std::string_view("!^=?:*~").find(tok.back()) != std::string_view::npos) {
        const char c = tok.back();
        if (c == '!') e.runs = true;
        if (c == '^') e.first = true;
        if (c == '=') e.takes = Takes::kRequired;
        if (c == '?') e.takes = Takes::kOptional;
        if (c == ':') e.takes = Takes::kOwnWord;
        if (c == '*') e.takes = Takes::kNextIfAny;
        if (c == '~') e.negates = false;
        tok.remove_suffix(1);
      }
      if (tok.size() >= 2 && tok[1] == '/') {
        e.letter = tok[0];
        e.name = tok.substr(2);
      } else if (tok.size() == 1) {
        e.letter = tok[0];
      } else {
        e.name = tok;
      }
      // An option named "no-<x>" has no "--no-no-<x>".
      if (e.name.starts_with("no-")) e.negates = false;
      t.entries.push_back(e);
    }
  }
  return t;
}

// The diff options of git 2.39 (diff.c), which every command that shows a diff takes.
constexpr std::string_view kDiffOptions =
    "&p/patch u/ s/no-patch U/unified?~ W/function-context raw~ patch-with-raw~ patch-with-stat~ numstat~ shortstat~ "
    "stat?~ stat-width=~ stat-name-width=~ stat-graph-width=~ stat-count=~ X/dirstat?~ dirstat-by-file?~ cumulative~ "
    "compact-summary summary~ name-only~ name-status~ check~ z/ binary~ full-index abbrev? B/break-rewrites?~ "
    "M/find-renames?~ C/find-copies? find-copies-harder D/irreversible-delete~ l/= rename-empty no-renames "
    "S/= G/= pickaxe-all~ pickaxe-regex~ find-object=~ O/= rotate-to=~ skip-to=~ R/ relative? a/text "
    "ignore-cr-at-eol~ ignore-space-at-eol~ b/ignore-space-change~ w/ignore-all-space~ ignore-blank-lines~ "
    "I/ignore-matching-lines= indent-heuristic minimal patience~ histogram~ anchored=~ diff-algorithm=~ color?~ "
    "color-moved? color-moved-ws= word-diff?~ word-diff-regex=~ color-words?~ no-prefix src-prefix=~ dst-prefix=~ "
    "line-prefix=~ inter-hunk-context=~ exit-code quiet ext-diff! textconv! ignore-submodules?!~ submodule?!~ "
    "ws-error-highlight=~ output=!~ output-indicator-new=~ output-indicator-old=~ output-indicator-context=~ "
    "ita-invisible-in-index~ ita-visible-in-index~ diff-filter=~ follow ";

// The revision options of git 2.39 (revision.c).
constexpr std::string_view kRevisionOptions =
    "@# n/max-count= skip= max-age= min-age= since= after= until= before= since-as-filter= author= committer= "
    "grep= grep-reflog= all-match invert-grep i/regexp-ignore-case E/extended-regexp F/fixed-strings "
    "P/perl-regexp basic-regexp remove-empty merges no-merges min-parents: max-parents: no-min-parents "
    "no-max-parents first-parent exclude-first-parent-only not all branches? tags? remotes? glob= exclude= "
    "reflog alternate-refs single-worktree ignore-missing bisect stdin cherry-mark cherry-pick left-only "
    "right-only cherry g/walk-reflogs merge boundary simplify-by-decoration simplify-merges full-history dense "
    "sparse ancestry-path? show-pulls no-walk? do-walk pretty? format: abbrev-commit no-abbrev-commit oneline "
    "encoding= expand-tabs? no-expand-tabs notes? show-notes? standard-notes show-signature relative-date "
    "date= parents children left-right graph show-linear-break? c/ cc m/ r/ t/ diff-merges= remerge-diff "
    "combined-all-paths objects objects-edge objects-edge-aggressive unpacked count "
    "in-commit-order reverse topo-order date-order author-date-order full-diff log-size indexed-objects ";

// The revision options only rev-list takes (builtin/rev-list.c).
constexpr std::string_view kRevListOptions =
    "@bisect-all bisect-vars disk-usage? exclude-promisor-objects filter: filter-print-omitted header missing: "
    "object-names no-object-names timestamp unsorted-input use-bitmap-index no-filter ";

// What log, show, whatchanged and git's walks of a reflog read before the revisions (builtin/log.c).
constexpr std::string_view kLogOwnOptions =
    "q/quiet^ source^ use-mailmap^ mailmap^ decorate-refs=^ decorate-refs-exclude=^ decorate?^ "
    "clear-decorations^~ L/=^ ";

// fetch and pull's fetch options (builtin/fetch.c). The shallow ones write .git/shallow.
constexpr std::string_view kFetchOptions =
    "v/verbose q/quiet all! set-upstream! a/append atomic upload-pack=! f/force m/multiple! t/tags! j/jobs= "
    "prefetch! p/prune! P/prune-tags! recurse-submodules?! dry-run write-fetch-head k/keep u/update-head-ok! "
    "progress depth=! shallow-since=! shallow-exclude=! deepen=! unshallow!~ refetch~ update-shallow! refmap=~ "
    "o/server-option= 4/ipv4 6/ipv6 negotiation-tip= negotiate-only filter=! auto-maintenance! auto-gc! "
    "show-forced-updates write-commit-graph stdin! submodule-prefix=! recurse-submodules-default=! "
    "n/ ";

// The options of branch's listing, which read.
constexpr std::string_view kBranchOptions =
    "v/verbose q/quiet t/track?! u/set-upstream-to=! unset-upstream! color? r/remotes contains*~ no-contains* "
    "merged*~ no-merged* points-at= column? sort= format= a/all d/delete! D/! m/move! M/! c/copy! C/! "
    "l/list show-current create-reflog! edit-description! f/force! i/ignore-case recurse-submodules! abbrev? ";

constexpr std::string_view kTagOptions =
    "l/list~ n/? a/annotate! s/sign! u/local-user=! f/force! d/delete!~ v/verify~ m/message=!~ F/file=! e/edit! "
    "cleanup=! create-reflog! contains*~ no-contains* merged*~ no-merged* points-at= sort= format= color? "
    "column? i/ignore-case ";

constexpr std::string_view kConfigOptions =
    "global system local worktree f/file= blob= get get-all get-regexp get-urlmatch replace-all! add! unset! "
    "unset-all! rename-section! remove-section! l/list fixed-value e/edit! get-color get-colorbool t/type= "
    "bool~ int~ bool-or-int~ bool-or-str~ path~ expiry-date~ z/null name-only includes show-origin show-scope "
    "default= ";

const std::map<std::string, Table, std::less<>>& tables() {
  static const std::map<std::string, Table, std::less<>> t = [] {
    std::map<std::string, Table, std::less<>> m;
    const Table log = table(Mode::kRevisions, {kLogOwnOptions, kRevisionOptions, kDiffOptions});
    m["log"] = log;
    m["show"] = log;
    m["whatchanged"] = log;
    m["diff"] = table(Mode::kRevisions, {kRevisionOptions, kDiffOptions, "cached~ staged~ merge-base~ no-index "});
    m["rev-list"] = table(Mode::kRevisions, {kRevisionOptions, kRevListOptions, kDiffOptions});
    // blame and shortlog read their own options first, and hand each word they do not know to the
    // revision reader, which there takes neither the pseudo-revisions that name refs nor --stdin.
    m["blame"] = table(Mode::kOptions,
                       {"b/^ incremental^ root^ show-stats^ progress^ score-debug^ f/show-name^ n/show-number^ "
                        "p/porcelain^ line-porcelain^ c/^ t/^ l/^ s/^ e/show-email^ w/^ ignore-rev=^ "
                        "ignore-revs-file=^ color-lines^ color-by-age^ minimal^ S/=^ contents=^ C/?^ M/?^ L/=^ "
                        "abbrev?^ ",
                        kRevisionOptions, kDiffOptions});
    m["shortlog"] = table(Mode::kOptions, {"n/numbered^ s/summary^ e/email^ c/committer^ w/?^ group=^ ",
                                           kRevisionOptions, kDiffOptions});
    for (const char* name : {"blame", "shortlog"}) {
      Table& t = m[name];
      t.own_first = true;
      std::erase_if(t.entries, [](const Entry& e) {
        return !e.first && (e.name == "exclude" || e.name == "glob" || e.name == "single-worktree" || e.name == "stdin");
      });
    }
    m["grep"] = table(Mode::kOptions,
                      {"# cached no-index untracked exclude-standard recurse-submodules! v/invert-match "
                       "i/ignore-case I/ w/word-regexp a/text textconv! h/ H/ full-name E/extended-regexp "
                       "G/basic-regexp F/fixed-strings P/perl-regexp n/line-number column l/files-with-matches "
                       "name-only L/files-without-match O/open-files-in-pager?! z/null o/only-matching c/count "
                       "color? A/after-context= B/before-context= C/context= threads= p/show-function "
                       "W/function-context f/= e/= and~ or not~ q/quiet all-match r/recursive max-depth=~ break "
                       "heading m/max-count= ext-grep "});
    m["fetch"] = table(Mode::kOptions, {kFetchOptions});
    // pull hands on only some of fetch's options (builtin/pull.c).
    m["pull"] = table(Mode::kOptions,
                      {"v/verbose q/quiet progress recurse-submodules?! all! a/append upload-pack=! f/force t/tags! "
                       "p/prune! j/jobs? dry-run k/keep depth=! shallow-since=! shallow-exclude=! deepen=! "
                       "unshallow!~ update-shallow! refmap=~ o/server-option= 4/ipv4 6/ipv6 negotiation-tip= "
                       "show-forced-updates set-upstream! "
                       "r/rebase? ff no-ff ff-only~ n/ stat summary log? signoff? squash commit edit cleanup= verify "
                       "verify-signatures autostash s/strategy= X/strategy-option= S/gpg-sign? allow-unrelated-histories "
                       "no-verify "});
    m["ls-remote"] = table(Mode::kOptions, {"q/quiet upload-pack=! exec=! t/tags h/heads refs get-url sort= "
                                            "o/server-option= symref exit-code "});
    m["status"] = table(Mode::kOptions, {"v/verbose s/short b/branch show-stash porcelain? long z/ "
                                         "u/untracked-files? ignored? ignore-submodules?! column? "
                                         "ahead-behind renames M/find-renames?~ "});
    m["cat-file"] = table(Mode::kOptions, {"t/ s/ e/ p/ textconv!~ filters!~ path= batch?~ batch-check?~ "
                                           "batch-command?~ batch-all-objects~ buffer follow-symlinks unordered "
                                           "allow-unknown-type use-mailmap mailmap z/ "});
    m["describe"] = table(Mode::kOptions, {"contains debug all tags long first-parent abbrev? exact-match "
                                           "candidates= match= exclude= always dirty? broken? "});
    m["for-each-ref"] = table(Mode::kOptions, {"s/shell p/perl python tcl count= format= color? sort= points-at= "
                                               "merged*~ no-merged* contains*~ no-contains* ignore-case "});
    m["ls-files"] = table(Mode::kOptions,
                          {"z/ t/ v/ f/ c/cached d/deleted m/modified o/others i/ignored s/stage k/killed directory "
                           "eol empty-directory u/unmerged resolve-undo x/exclude= "
                           "X/exclude-from=~ exclude-per-directory= exclude-standard~ full-name~ recurse-submodules! "
                           "error-unmatch with-tree= abbrev? debug deduplicate sparse format=~ "});
    m["ls-tree"] = table(Mode::kOptions, {"d/ r/ t/ l/long~ z/ name-only~ name-status~ object-only~ full-name "
                                          "full-tree format=~ abbrev? "});
    m["merge-base"] = table(Mode::kOptions, {"a/all octopus~ independent~ is-ancestor~ fork-point~ "});
    m["name-rev"] = table(Mode::kOptions, {"name-only tags refs= exclude= all stdin annotate-stdin undefined "
                                           "always "});
    m["rev-parse"] = table(Mode::kPassthrough, {});
    m["show-ref"] = table(Mode::kOptions, {"head tags heads d/dereference s/hash? abbrev? verify q/quiet "
                                           "exclude-existing?~ "});
    m["help"] = table(Mode::kOptions, {"a/all~ external-commands aliases m/man w/web! i/info! g/guides~ c/config~ "
                                       "user-interfaces~ developer-interfaces~ verbose config-for-completion~ "
                                       "config-sections-for-completion~ "});
    m["version"] = table(Mode::kOptions, {"build-options "});
    m["branch"] = table(Mode::kOptions, {kBranchOptions});
    m["tag"] = table(Mode::kOptions, {kTagOptions});
    m["config"] = table(Mode::kOptions, {kConfigOptions});
    m["remote"] = table(Mode::kOptions, {"v/verbose "}, true);
    m["remote show"] = table(Mode::kOptions, {"n/ "});
    m["remote get-url"] = table(Mode::kOptions, {"push all "});
    m["remote add"] = table(Mode::kOptions, {"t/track= m/master= f/fetch! tags! mirror?! "});
    m["worktree"] = table(Mode::kOptions, {}, true);
    m["worktree list"] = table(Mode::kOptions, {"porcelain v/verbose expire= z/ "});
    m["worktree add"] = table(Mode::kOptions, {"f/force! d/detach checkout lock reason= q/quiet track! "
                                               "guess-remote b/=! B/=! "});
    m["stash branch"] = table(Mode::kOptions, {});
    m["stash"] = table(Mode::kOptions, {}, true);
    m["stash list"] = table(Mode::kRevisions, {kLogOwnOptions, kRevisionOptions, kDiffOptions});
    m["stash show"] = table(Mode::kStashSplit, {kRevisionOptions, kDiffOptions,
                                                "u/include-untracked only-untracked "});
    m["reflog"] = table(Mode::kRevisions, {kLogOwnOptions, kRevisionOptions, kDiffOptions}, true);
    m["reflog show"] = m["reflog"];
    m["reflog show"].verbs = false;
    m["reflog expire"] = table(Mode::kOptions, {"expire=!~ expire-unreachable=!~ updateref! rewrite! stale-fix! "
                                                "dry-run verbose all! single-worktree "});
    m["reflog delete"] = table(Mode::kOptions, {"updateref! rewrite! dry-run verbose "});
    m["switch"] = table(Mode::kOptions, {"c/create=! C/force-create=! d/detach guess t/track?! f/force! "
                                         "discard-changes! m/merge conflict= orphan=! ignore-other-worktrees! "
                                         "progress q/quiet recurse-submodules?! "});
    m["checkout"] = table(Mode::kOptions, {"b/=! B/=! l/ orphan=! d/detach t/track?! guess f/force! m/merge "
                                           "conflict= ignore-other-worktrees! ours~ theirs~ 2/ 3/ p/patch "
                                           "ignore-skip-worktree-bits overlay pathspec-from-file= "
                                           "pathspec-file-nul progress q/quiet recurse-submodules?! "});
    m["symbolic-ref"] = table(Mode::kOptions, {"m/= d/delete! q/quiet short no-recurse "});
    m["update-ref"] = table(Mode::kOptions, {"m/= d/ no-deref create-reflog stdin z/ "});
    m["rebase"] = table(Mode::kOptions,
                        {"onto= keep-base? s/strategy= X/strategy-option= x/exec= C/= root update-refs i/interactive~ "
                         "r/rebase-merges? empty=~ keep-empty autosquash autostash fork-point "
                         "committer-date-is-author-date ignore-date ignore-whitespace whitespace= "
                         "reschedule-failed-exec reapply-cherry-picks allow-empty-message S/gpg-sign? signoff "
                         "f/force-rebase ff m/merge~ apply~ q/quiet v/verbose stat n/ verify continue~ abort~ skip~ quit~ "
                         "edit-todo~ show-current-patch~ "});
    m["push"] = table(Mode::kOptions,
                      {"all mirror d/delete tags n/dry-run porcelain f/force force-with-lease? force-if-includes "
                       "repo= u/set-upstream thin receive-pack= exec= verify progress prune recurse-submodules= "
                       "atomic o/push-option= 4/ipv4 6/ipv6 q/quiet v/verbose signed? follow-tags "});
    m["send-pack"] = table(Mode::kOptions,
                           {"all mirror dry-run force receive-pack= exec= verbose thin atomic signed? stdin "
                            "stateless-rpc helper-status force-with-lease? push-option= q/quiet "});
    for (const char* name : {"log", "show", "whatchanged", "diff", "rev-list", "stash list",
                             "stash show", "reflog", "reflog show"}) {
      m[name].abbrev = false;
    }
    m["replace"] = table(Mode::kOptions, {"l/list~ d/delete!~ e/edit!~ f/force! g/graft!~ convert-graft-file!~ raw "
                                          "format= "});
    return m;
  }();
  return t;
}

const Table* tableFor(std::string_view sub, std::string_view verb) {
  const auto& t = tables();
  if (!verb.empty()) {
    auto it = t.find(std::string(sub) + " " + std::string(verb));
    return it == t.end() ? nullptr : &it->second;
  }
  auto it = t.find(sub);
  return it == t.end() ? nullptr : &it->second;
}

bool isOptionWord(std::string_view w) { return w.size() >= 2 && w[0] == '-'; }

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The words a reader reads, with their indices in argv.
struct Word {
  std::string_view text;
  size_t at;
};

// Reads options and positional words from words in order. only_first reads just the entries
// marked first, exactly as written, and keeps everything else (the revision commands' own
// parser, which leaves unknown options to the revision reader); a "--" it meets stops it.
class Reader {
 public:
  Reader(GitCommandLine& out, const Table* t) : out_(&out), t_(t) {}
  void SetTable(const Table* t) { t_ = t; }

  // Reads words[i]; returns how many words it took.
  size_t Option(std::span<const Word> words, size_t i, bool only_first, std::vector<Word>* kept) {
    const Word w = words[i];
    if (w.text.substr(0, 2) == "--") return Long(words, i, only_first, kept);
    return Short(words, i, only_first, kept);
  }

  void Problem(std::string text) {
    if (out_->problem.empty()) out_->problem = std::move(text);
  }

 private:
  // The value of an option that requires one and has none in its own word: the next word,
  // whatever it is. How many words the option took.
  size_t NextValue(std::span<const Word> words, size_t i, GitOption& o, const std::string& shown) {
    if (i + 1 < words.size()) {
      o.value = std::string(words[i + 1].text);
      return 2;
    }
    Problem("the option `" + shown + "` requires a value");
    return 1;
  }

  struct Found {
    const Entry* entry = nullptr;
    bool negated = false;
    bool ambiguous = false;
  };

  // The entry among those pick accepts that a long name stands for: the whole name, its
  // negation, or (with abbrev) a prefix unique among the names and their negations.
  template <typename Pick>
  Found Lookup(std::string_view name, Pick pick, bool abbrev) const {
    Found f;
    for (const auto& e : t_->entries) {
      if (pick(e) && !e.name.empty() && e.name == name) return {&e, false, false};
    }
    if (name.substr(0, 3) == "no-") {
      for (const auto& e : t_->entries) {
        if (pick(e) && e.negates && !e.name.empty() && e.name == name.substr(3)) return {&e, true, false};
      }
    }
    if (!abbrev || name.empty()) return f;
    std::vector<std::pair<const Entry*, bool>> hits;
    for (const auto& e : t_->entries) {
      if (!pick(e) || e.name.empty()) continue;
      if (e.name.substr(0, name.size()) == name) hits.emplace_back(&e, false);
      if (e.negates && name.substr(0, 3) == "no-" && e.name.substr(0, name.size() - 3) == name.substr(3)) {
        hits.emplace_back(&e, true);
      }
    }
    std::sort(hits.begin(), hits.end(), [](const auto& x, const auto& y) {
      return std::pair(x.first->name, x.second) < std::pair(y.first->name, y.second);
    });
    hits.erase(std::unique(hits.begin(), hits.end(),
                           [](const auto& x, const auto& y) {
                             return x.first->name == y.first->name && x.second == y.second;
                           }),
               hits.end());
    if (hits.size() == 1) return {hits[0].first, hits[0].second, false};
    f.ambiguous = hits.size() > 1;
    return f;
  }

  // A word the revision reader takes whole ("-" and rest): a cluster of diff options, a letter with its value in the rest
  // of the word or the next, a count, or else one option it does not know.
  size_t RevisionShort(std::span<const Word> words, size_t i, std::string_view rest) {
    if (rest.size() > 1 && DiffLetter(rest[0]) != nullptr) return DiffCluster(words, i, rest);
    GitOption o;
    o.written = "-" + std::string(rest);
    o.at = words[i].at;
    if (t_->numbers && allDigits(rest)) {
      o.name = "-NUM";
      o.value = std::string(rest);
      o.known = true;
      out_->options.push_back(std::move(o));
      return 1;
    }
    const Entry* e = nullptr;
    for (const auto& x : t_->entries) {
      if (!x.first && x.letter == rest[0]) {
        e = &x;
        break;
      }
    }
    size_t took = 1;
    if (e == nullptr || (rest.size() > 1 && e->takes == Takes::kNothing)) {
      o.name = o.written;
    } else {
      o.known = true;
      o.name = !e->name.empty() ? "--" + std::string(e->name) : "-" + std::string(1, e->letter);
      if (rest.size() > 1) {
        o.value = std::string(rest.substr(1));
      } else if (e->takes == Takes::kRequired) {
        took = NextValue(words, i, o, o.written);
      }
    }
    out_->options.push_back(std::move(o));
    return took;
  }

  const Entry* DiffLetter(char c) const {
    for (const auto& e : t_->entries) {
      if (e.diff && !e.first && e.letter == c) return &e;
    }
    return nullptr;
  }

  // A word of several letters whose first is a diff option's: the revision reader hands it to
  // the diff options' parser, which reads it as a cluster of diff options only (a letter taking a
  // value takes the rest of the word, or the next word); with any other letter in it git refuses
  // the line, and the word is one unknown option.
  size_t DiffCluster(std::span<const Word> words, size_t i, std::string_view rest) {
    std::vector<GitOption> read;
    size_t took = 1;
    for (size_t k = 0; k < rest.size(); ++k) {
      const Entry* e = DiffLetter(rest[k]);
      if (e == nullptr || e->takes == Takes::kOwnWord || e->takes == Takes::kNextIfAny) {
        GitOption o;
        o.written = "-" + std::string(rest);
        o.name = o.written;
        o.at = words[i].at;
        out_->options.push_back(std::move(o));
        return 1;
      }
      GitOption o;
      o.written = std::string("-") + rest[k];
      o.at = words[i].at;
      o.known = true;
      o.name = !e->name.empty() ? "--" + std::string(e->name) : o.written;
      if (e->takes != Takes::kNothing) {
        if (k + 1 < rest.size()) {
          o.value = std::string(rest.substr(k + 1));
        } else if (e->takes == Takes::kRequired) {
          took = NextValue(words, i, o, o.written);
        }
        read.push_back(std::move(o));
        break;
      }
      read.push_back(std::move(o));
    }
    for (auto& o : read) out_->options.push_back(std::move(o));
    return took;
  }

  size_t Long(std::span<const Word> words, size_t i, bool only_first, std::vector<Word>* kept) {
    const Word w = words[i];
    std::string_view body = w.text.substr(2);
    const size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    std::optional<std::string> stuck;
    if (eq != std::string_view::npos) stuck = std::string(body.substr(eq + 1));
    const Entry* found = nullptr;
    bool negated = false;
    if (t_ != nullptr) {
      Found f;
      if (t_->own_first && !only_first) {
        f = Lookup(name, [](const Entry& e) { return e.first; }, true);
        if (f.entry == nullptr && !f.ambiguous) f = Lookup(name, [](const Entry& e) { return !e.first; }, false);
      } else {
        f = Lookup(name, [&](const Entry& e) { return !only_first || e.first; }, !only_first && t_->abbrev);
      }
      found = f.entry;
      negated = f.negated;
      if (f.ambiguous) Problem("the option `--" + std::string(name) + "` is ambiguous");
    }
    if (only_first && !found) {
      kept->push_back(w);
      return 1;
    }
    GitOption o;
    o.written = std::string(w.text);
    o.at = w.at;
    o.negated = negated;
    o.known = found != nullptr;
    o.name = found ? "--" + std::string(found->name) : "--" + std::string(name);
    size_t took = 1;
    if (found && !negated && found->takes == Takes::kOwnWord && !stuck) {
      // Without its value in its own word git knows no such option.
      o.known = false;
      o.name = "--" + std::string(name);
    } else if (!found) {
      o.value = stuck;
    } else if (negated || found->takes == Takes::kNothing) {
      if (stuck) Problem("the option `" + o.name + "` takes no value");
      o.value = stuck;
    } else if (stuck) {
      o.value = stuck;
    } else if (found->takes == Takes::kRequired) {
      took = NextValue(words, i, o, o.name);
    } else if (found->takes == Takes::kNextIfAny && i + 1 < words.size()) {
      took = NextValue(words, i, o, o.name);
    }
    out_->options.push_back(std::move(o));
    return took;
  }

  size_t Short(std::span<const Word> words, size_t i, bool only_first, std::vector<Word>* kept) {
    const Word w = words[i];
    const std::string_view cluster = w.text.substr(1);
    auto entryFor = [&](char c) -> const Entry* {
      if (t_ == nullptr) return nullptr;
      for (const auto& e : t_->entries) {
        if (only_first && !e.first) continue;
        if (e.letter == c) return &e;
      }
      return nullptr;
    };
    if (only_first && entryFor(cluster[0]) == nullptr) {
      kept->push_back(w);
      return 1;
    }
    if (t_ != nullptr && t_->own_first && !only_first) {
      for (size_t k = 0; k < cluster.size(); ++k) {
        const Entry* e = nullptr;
        for (const auto& x : t_->entries) {
          if (x.first && x.letter == cluster[k]) {
            e = &x;
            break;
          }
        }
        // The first letter the command does not know takes the rest of the word to the revision
        // reader.
        if (e == nullptr) return RevisionShort(words, i, cluster.substr(k));
        GitOption o;
        o.written = std::string("-") + cluster[k];
        o.at = w.at;
        o.known = true;
        o.name = !e->name.empty() ? "--" + std::string(e->name) : o.written;
        if (e->takes == Takes::kNothing) {
          out_->options.push_back(std::move(o));
          continue;
        }
        size_t took = 1;
        if (k + 1 < cluster.size()) {
          o.value = std::string(cluster.substr(k + 1));
        } else if (e->takes == Takes::kRequired) {
          took = NextValue(words, i, o, o.written);
        }
        out_->options.push_back(std::move(o));
        return took;
      }
      return 1;
    }
    if (t_ != nullptr && t_->numbers && allDigits(cluster) && !only_first) {
      GitOption o;
      o.name = "-NUM";
      o.written = std::string(w.text);
      o.value = std::string(cluster);
      o.known = true;
      o.at = w.at;
      out_->options.push_back(std::move(o));
      return 1;
    }
    if (t_ != nullptr && !t_->abbrev && cluster.size() > 1 && !only_first && DiffLetter(cluster[0]) != nullptr) {
      return DiffCluster(words, i, cluster);
    }
    if (t_ != nullptr && !t_->abbrev && cluster.size() > 1) {
      // The revision reader's own options take no cluster: "-pn" is one word it does not know,
      // and whatever follows it is read on its own (an --output among it).
      const Entry* first = entryFor(cluster[0]);
      if (first == nullptr || first->takes == Takes::kNothing) {
        GitOption o;
        o.written = std::string(w.text);
        o.name = o.written;
        o.at = w.at;
        out_->options.push_back(std::move(o));
        return 1;
      }
    }
    for (size_t k = 0; k < cluster.size(); ++k) {
      const Entry* e = entryFor(cluster[k]);
      GitOption o;
      o.written = std::string("-") + cluster[k];
      o.at = w.at;
      o.known = e != nullptr;
      o.name = e && !e->name.empty() ? "--" + std::string(e->name) : o.written;
      const std::string_view rest = cluster.substr(k + 1);
      if (!e) {
        // Whether an unknown letter takes the rest of its word is not known: it is all one
        // option's, for a rule that must be sure to refuse.
        if (!rest.empty()) o.value = std::string(rest);
        out_->options.push_back(std::move(o));
        return 1;
      }
      if (e->takes == Takes::kNothing) {
        out_->options.push_back(std::move(o));
        continue;
      }
      size_t took = 1;
      if (!rest.empty()) {
        o.value = std::string(rest);
      } else if (e->takes == Takes::kRequired || (e->takes == Takes::kNextIfAny && i + 1 < words.size())) {
        took = NextValue(words, i, o, o.written);
      } else if (e->takes == Takes::kOwnWord) {
        o.known = false;
      }
      out_->options.push_back(std::move(o));
      return took;
    }
    return 1;
  }

  GitCommandLine* out_;
  const Table* t_;
};

void positional(GitCommandLine& out, const Table*& t, std::string_view sub, std::string_view w) {
  if (t != nullptr && t->verbs && out.verb.empty()) {
    out.verb = std::string(w);
    t = tableFor(sub, w);
    return;
  }
  out.words.emplace_back(w);
}

void readWords(GitCommandLine& out, std::span<const Word> words, std::string_view sub, const Table* t);

// The revision commands: their own options first, then a literal "--" starts the paths, then the
// revision reader takes the rest in order.
void readRevisions(GitCommandLine& out, std::span<const Word> words, const Table* t) {
  std::vector<Word> kept;
  Reader first(out, t);
  size_t i = 0;
  for (; i < words.size(); ++i) {
    if (words[i].text == "--") break;
    if (!isOptionWord(words[i].text)) {
      kept.push_back(words[i]);
      continue;
    }
    i += first.Option(words, i, true, &kept) - 1;
  }
  kept.insert(kept.end(), words.begin() + static_cast<long>(i), words.end());
  auto dd = std::find_if(kept.begin(), kept.end(), [](const Word& w) { return w.text == "--"; });
  if (dd != kept.end()) {
    out.separated = true;
    for (auto it = dd + 1; it != kept.end(); ++it) out.paths.emplace_back(it->text);
  }
  const std::vector<Word> rest(kept.begin(), dd);
  Reader r(out, t);
  for (size_t k = 0; k < rest.size(); ++k) {
    const std::string_view a = rest[k].text;
    if (a == "--end-of-options") {
      out.end_of_options = true;
      for (size_t m = k + 1; m < rest.size(); ++m) out.words.emplace_back(rest[m].text);
      break;
    }
    if (!isOptionWord(a)) {
      out.words.emplace_back(a);
      continue;
    }
    k += r.Option(rest, k, false, nullptr) - 1;
  }
}

void readWords(GitCommandLine& out, std::span<const Word> words, std::string_view sub, const Table* t) {
  Reader r(out, t);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string_view a = words[i].text;
    if (a == "--" || a == "--end-of-options") {
      (a == "--" ? out.separated : out.end_of_options) = true;
      for (size_t k = i + 1; k < words.size(); ++k) {
        // Past "--end-of-options" a verb may still come, and "--" still separates paths.
        if (a == "--end-of-options" && words[k].text == "--" && !out.separated) {
          out.separated = true;
          continue;
        }
        if (out.separated) {
          out.paths.emplace_back(words[k].text);
        } else {
          out.words.emplace_back(words[k].text);
        }
      }
      return;
    }
    if (!isOptionWord(a)) {
      const bool picks_verb = t != nullptr && t->verbs && out.verb.empty();
      positional(out, t, sub, a);
      if (picks_verb && t != nullptr && t->mode != Mode::kOptions) {
        // The verb's words are read as its command reads them.
        std::span<const Word> rest = words.subspan(i + 1);
        if (t->mode == Mode::kRevisions) return readRevisions(out, rest, t);
        std::vector<Word> dashed;
        for (const auto& w : rest) {
          if (w.text.substr(0, 1) == "-") {
            dashed.push_back(w);
          } else {
            out.words.emplace_back(w.text);
          }
        }
        return readRevisions(out, dashed, t);
      }
      r.SetTable(t);
      continue;
    }
    if (t != nullptr && t->mode == Mode::kPassthrough) {
      const size_t eq = a.find('=');
      GitOption o;
      o.name = std::string(a.substr(0, eq));
      o.written = std::string(a);
      o.known = true;
      o.at = words[i].at;
      if (eq != std::string_view::npos) o.value = std::string(a.substr(eq + 1));
      out.options.push_back(std::move(o));
      continue;
    }
    i += r.Option(words, i, false, nullptr) - 1;
  }
}

// git's global options (git.c), all matched exactly: those that take the next word (or "=").
constexpr std::string_view kGlobalWithValue[] = {"-C",          "-c",           "--git-dir",    "--work-tree",
                                                 "--namespace", "--config-env", "--super-prefix", "--shallow-file",
                                                 "--attr-source"};
// Those that take a value only after "=".
constexpr std::string_view kGlobalStuck[] = {"--exec-path", "--list-cmds"};
constexpr std::string_view kGlobalFlags[] = {
    "-p", "--paginate", "-P", "--no-pager", "--no-replace-objects", "--bare", "--literal-pathspecs",
    "--glob-pathspecs", "--noglob-pathspecs", "--icase-pathspecs", "--no-optional-locks", "--html-path",
    "--man-path", "--info-path", "-v", "--version", "-h", "--help"};

template <size_t N>
bool in(const std::string_view (&set)[N], std::string_view s) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

}  // namespace

std::vector<const GitOption*> GitCommandLine::Find(std::initializer_list<std::string_view> names) const {
  std::vector<const GitOption*> out;
  for (const auto& o : options) {
    if (std::find(names.begin(), names.end(), o.name) != names.end()) out.push_back(&o);
  }
  return out;
}

bool GitCommandLine::Last(std::string_view on, std::string_view off) const {
  bool set = false;
  for (const auto& o : options) {
    if (o.name == on) set = !o.negated;
    if (!off.empty() && o.name == off) set = o.negated;
  }
  return set;
}

std::vector<std::string> GitCommandLine::GlobalValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& g : globals) {
    if (g.name == name && g.value) out.push_back(*g.value);
  }
  return out;
}

std::vector<std::string> GitCommandLine::Positionals() const {
  std::vector<std::string> out = words;
  out.insert(out.end(), paths.begin(), paths.end());
  return out;
}

GitCommandLine ParseGitCommandLine(std::span<const std::string> argv) {
  GitCommandLine out;
  size_t i = 0;
  for (; i < argv.size(); ++i) {
    const std::string_view a = argv[i];
    if (a.empty() || a[0] != '-') break;
    GitOption g;
    g.written = std::string(a);
    g.known = true;
    g.at = i;
    const size_t eq = a.find('=');
    const std::string_view name = a.substr(0, eq);
    if (in(kGlobalWithValue, a)) {
      g.name = std::string(a);
      if (i + 1 < argv.size()) {
        g.value = argv[++i];
      } else if (out.problem.empty()) {
        out.problem = "the option `" + g.name + "` requires a value";
      }
    } else if (eq != std::string_view::npos && (in(kGlobalWithValue, name) || in(kGlobalStuck, name)) &&
               name != "-C" && name != "-c") {
      g.name = std::string(name);
      g.value = std::string(a.substr(eq + 1));
    } else if (in(kGlobalStuck, a) || in(kGlobalFlags, a)) {
      g.name = std::string(a);
    } else {
      // git stops at an option it does not know ("--" among them) and runs nothing.
      g.name = std::string(name);
      g.known = false;
      if (out.problem.empty()) out.problem = "git knows no global option `" + std::string(name) + "`";
      out.globals.push_back(std::move(g));
      return out;
    }
    // --version and --help stand for a command of their own, which takes what follows: git runs
    // `git help <the rest>` (a browser for -w among them) and `git version <the rest>`.
    const bool help = g.name == "-h" || g.name == "--help";
    const bool version = g.name == "-v" || g.name == "--version";
    out.globals.push_back(std::move(g));
    if (help || version) {
      out.subcommand = help ? "help" : "version";
      out.subcommand_at = i;
      break;
    }
  }
  if (out.subcommand.empty()) {
    if (i >= argv.size() || argv[i].empty()) return out;
    out.subcommand = argv[i];
    out.subcommand_at = i;
  }
  std::vector<Word> words;
  for (size_t k = i + 1; k < argv.size(); ++k) words.push_back({argv[k], k});
  const Table* t = tableFor(out.subcommand, "");
  if (t != nullptr && t->mode == Mode::kRevisions && !t->verbs) {
    readRevisions(out, words, t);
  } else if (t != nullptr && t->mode == Mode::kRevisions) {
    // reflog: its verb, when it names one, comes first; with none it shows, as log does.
    if (!words.empty() && !isOptionWord(words[0].text) && tableFor(out.subcommand, words[0].text) != nullptr) {
      out.verb = std::string(words[0].text);
      const Table* vt = tableFor(out.subcommand, out.verb);
      std::span<const Word> rest(words.data() + 1, words.size() - 1);
      if (vt->mode == Mode::kRevisions) {
        readRevisions(out, rest, vt);
      } else {
        readWords(out, rest, out.subcommand, vt);
      }
    } else {
      readRevisions(out, words, t);
    }
  } else {
    readWords(out, words, out.subcommand, t);
  }
  return out;
}

bool GitKnowsOptions(std::string_view subcommand, std::string_view verb) {
  const Table* t = tableFor(subcommand, "");
  if (t == nullptr) return false;
  if (t->verbs && !verb.empty()) return tableFor(subcommand, verb) != nullptr;
  return true;
}

bool GitOptionRunsOrWrites(std::string_view subcommand, std::string_view verb, const GitOption& option) {
  const Table* t = tableFor(subcommand, "");
  if (t != nullptr && t->verbs && !verb.empty()) t = tableFor(subcommand, verb);
  if (t == nullptr || !option.known) return false;
  for (const auto& e : t->entries) {
    const bool named = !e.name.empty() ? option.name == "--" + std::string(e.name)
                                       : option.name == std::string("-") + e.letter;
    if (!named) continue;
    if (!option.negated) return e.runs;
    // A negation that takes a program or a reach away is harmless; one that clears a value a
    // call was given (--no-upload-pack) falls back on what the configuration names, and one
    // that stops ignoring submodules enters them.
    return e.runs && e.takes != Takes::kNothing && e.name != "recurse-submodules" && e.name != "submodule";
  }
  return false;
}

std::vector<GitTabledCommand> GitTabledCommands() {
  std::vector<GitTabledCommand> out;
  for (const auto& [key, t] : tables()) {
    GitTabledCommand c;
    const size_t space = key.find(' ');
    c.subcommand = key.substr(0, space);
    if (space != std::string::npos) c.verb = key.substr(space + 1);
    c.abbreviations = t.abbrev && t.mode == Mode::kOptions;
    for (const auto& e : t.entries) {
      GitTableOption o;
      o.letter = e.letter;
      o.name = std::string(e.name);
      o.takes = e.takes == Takes::kNothing    ? GitTableOption::Takes::kNothing
                : e.takes == Takes::kOptional ? GitTableOption::Takes::kOptional
                                              : GitTableOption::Takes::kRequired;
      o.negates = e.negates;
      o.abbreviates = c.abbreviations && (!t.own_first || e.first);
      o.own = t.own_first && e.first;
      o.diff = e.diff && !e.first;
      o.runs = e.runs;
      c.options.push_back(std::move(o));
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace kiv::toolhost
