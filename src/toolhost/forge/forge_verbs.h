// The forge tool's verb sets as the server reads them: the verbs that only read, the verbs that
// write, and the two comment verbs a read-only session may still call. Built once, read-only
// afterwards; safe from any thread.
#pragma once

#include <set>
#include <string>

namespace kiv::toolhost {

inline const std::set<std::string>& ForgeReadOnlyVerbs() {
  static const std::set<std::string> verbs = {
      "current-user",   "list-repos",      "list-issues",       "get-issue",         "list-issue-comments",
      "get-issue-timeline", "list-pulls",  "get-pull",          "get-pull-diff",     "get-pull-commits",
      "get-pull-files", "get-pull-checks", "list-pull-reviews", "list-pull-comments", "discover"};
  return verbs;
}

inline const std::set<std::string>& ForgeWriteVerbs() {
  static const std::set<std::string> verbs = {"create-issue", "edit-issue",  "comment-issue", "create-pull",
                                              "edit-pull",    "merge-pull",  "review-pull",   "comment-pull",
                                              "edit-comment", "delete-comment"};
  return verbs;
}

inline const std::set<std::string>& ForgeCommentVerbs() {
  static const std::set<std::string> verbs = {"comment-issue", "comment-pull"};
  return verbs;
}

}  // namespace kiv::toolhost
