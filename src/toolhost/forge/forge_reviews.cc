// The forge tool's review and pull-comment verbs: reviews with their inline comments, the merged
// conversation of a pull, posting a review whose text is confirmed, and the comment writes that
// first make sure the id names a comment of the conversation.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/format.h"
#include "toolhost/forge/forge.h"

namespace kiv::toolhost {

using json::Sorted;
using json::Value;

namespace {

// The {owner}/{repo} markers stay in the string as written; just the id is escaped. CheckCommentID
// reads this path and CommentWritePath hands the same one on, so the comment that was checked is
// the one written.
std::string commentPath(std::string_view id) {
  return "/repos/{owner}/{repo}/issues/comments/" + PathEscape(id);
}

// A review's own text as one entry of the conversation, dated by its submission.
Value reviewComment(const Value& review) {
  // The keys match those MapReviewComment writes, so a review's text and an inline comment can
  // share one list and one set of `fields`. The id and date must be carried over, since
  // SortPullComments reads both without a check.
  Value c = Value::object();
  c["id"] = review["id"];
  c["author"] = review["author"];
  c["body"] = review["body"];
  c["created_at"] = review["submitted_at"];
  c["file"] = "";
  c["line"] = 0;
  c["path"] = "";
  return c;
}

// An issue comment has no place in a file, so the three place keys get the same empty values as a
// review's own text. Without them the entries of one merged list would differ in their keys.
Value asConversationEntry(Value comment) {
  comment["file"] = "";
  comment["line"] = 0;
  comment["path"] = "";
  return comment;
}

}  // namespace

// Orders by created_at, then by id, and rebuilds the list in place. Each entry must hold a string
// created_at and an integer id, which the mappers ensure through ForgeText and NormInt; another
// type makes the JSON library throw. An entry without a date carries "" and sorts first.
void SortPullComments(Value& list) {
  std::vector<Value> items(list.begin(), list.end());
  std::stable_sort(items.begin(), items.end(), [](const Value& x, const Value& y) {
    const auto& cx = x["created_at"].get_ref<const std::string&>();
    const auto& cy = y["created_at"].get_ref<const std::string&>();
    // Dates are compared as text, so the order is that of time as long as the stamps share one
    // format and zone.
    if (cx != cy) return cx < cy;
    // Comments with the same stamp are settled by id: 41 comes before 57. Entries equal in both
    // keep the order they were added in, because the sort is stable.
    return x["id"].get<int64_t>() < y["id"].get<int64_t>();
  });
  list = Value::array();
  for (auto& i : items) list.push_back(std::move(i));
}

// Maps one review's inline comments in the order they were read; sorting is left to the callers
// that merge them with other entries.
kiv::Result<Value> CliBackend::PullReviewInlineComments(const Context& ctx, const std::string& cwd,
                                                        std::string_view pull, std::string_view review) {
  Value list = Value::array();
  // A review without an id arrives here as "0": NormInt yields 0 for a missing id and
  // PullReviewsWithComments turns that into text. There is no review to ask for then, so the
  // answer is an empty list without a request.
  if (review.empty() || review == "0") return list;
  auto rows = ReadAllPages(ctx, cwd, PullPath(pull) + "/reviews/" + PathEscape(review) + "/comments");
  if (!rows) return Fail(rows.error());
  for (auto& row : *rows) list.push_back(MapReviewComment(Common(ForgeObject::kReviewComment, std::move(row))));
  return list;
}

// Every review costs a further read for its inline comments, one after the other, so the requests
// grow with the number of reviews. The first failed read fails the whole call, and no partial list
// is returned.
kiv::Result<Value> CliBackend::PullReviewsWithComments(const Context& ctx, const std::string& cwd,
                                                       std::string_view pull) {
  if (kind == ForgeKind::kGitLab) return gitLabApprovals(ctx, cwd, pull);
  auto rows = ReadAllPages(ctx, cwd, PullPath(pull) + "/reviews");
  if (!rows) return Fail(rows.error());
  Value list = Value::array();
  for (auto& row : *rows) {
    Value r = MapReview(Common(ForgeObject::kReview, std::move(row)));
    auto inline_comments =
        PullReviewInlineComments(ctx, cwd, pull, std::to_string(r["id"].get<int64_t>()));
    if (!inline_comments) return Fail(inline_comments.error());
    r["comments"] = std::move(*inline_comments);
    list.push_back(std::move(r));
  }
  return list;
}

// Narrows the conversation to a single review: its text, if it has one, and its inline comments,
// sorted together. PullComments comes here with a non-empty review id and after GitLab has been
// turned away.
kiv::Result<Value> CliBackend::PullReviewComments(const Context& ctx, const std::string& cwd,
                                                  std::string_view pull, std::string_view review) {
  Value list = Value::array();
  if (review == "0") return list;
  auto out = APICall(ctx, cwd, "GET", PullPath(pull) + "/reviews/" + PathEscape(review), std::nullopt, "");
  if (!out) return Fail(out.error());
  auto obj = DecodeObject(*out);
  if (!obj) return Fail(Wrap("forge: normalize review", obj.error()));
  Value r = MapReview(Common(ForgeObject::kReview, std::move(*obj)));
  // A bare verdict has an empty body and gets no entry, so the conversation shows no blank comment
  // for it.
  if (!r["body"].get_ref<const std::string&>().empty()) list.push_back(reviewComment(r));
  auto inline_comments = PullReviewInlineComments(ctx, cwd, pull, review);
  if (!inline_comments) return Fail(inline_comments.error());
  for (auto& c : *inline_comments) list.push_back(std::move(c));
  SortPullComments(list);
  return list;
}

// Builds a small review object for each approval and sends it through Common and MapReview, so the
// result has the same keys as another forge's review.
kiv::Result<Value> CliBackend::gitLabApprovals(const Context& ctx, const std::string& cwd, std::string_view iid) {
  // GitLab has no reviews; an approval is the one verdict it keeps, without text or time. Its
  // comments are the merge request's notes.
  auto out = APICall(ctx, cwd, "GET", PullPath(iid) + "/approvals", std::nullopt, "");
  if (!out) return Fail(out.error());
  auto obj = DecodeObject(*out);
  if (!obj) return Fail(Wrap("forge: normalize review", obj.error()));
  Value list = Value::array();
  auto by = obj->find("approved_by");
  // A missing approved_by, or one that is not an array, counts as no approvals and not as an
  // error.
  if (by == obj->end() || !by->is_array()) return list;
  for (const auto& entry : *by) {
    if (!entry.is_object()) continue;
    auto user = entry.find("user");
    Sorted review = {{"state", "APPROVED"}};
    // An entry without a user still yields a review, so the approval is counted even when nobody
    // can be named for it.
    if (user != entry.end()) review["author"] = *user;
    list.push_back(MapReview(Common(ForgeObject::kReview, std::move(review))));
  }
  return list;
}

kiv::Result<Value> CliBackend::gitLabMergeRequestNotes(const Context& ctx, const std::string& cwd,
                                                       std::string_view iid) {
  auto rows = ReadAllPages(ctx, cwd, PullConversationPath(iid), "sort=asc&order_by=created_at");
  if (!rows) return Fail(rows.error());
  Value list = Value::array();
  for (auto& row : *rows) {
    auto sys = row.find("system");
    // System notes record events and not remarks, so they are left out. The flag must be a boolean
    // true; a note without it is kept. CommentWritePath refuses the same notes as targets of a
    // write.
    if (sys != row.end() && sys->is_boolean() && sys->get<bool>()) continue;
    list.push_back(MapReviewComment(Common(ForgeObject::kReviewComment, std::move(row))));
  }
  // The query already asks for creation order; sorting again settles equal stamps by id, as the
  // other forges' conversations do.
  SortPullComments(list);
  return list;
}

// Outside GitLab the conversation is merged from three sources: the pull's plain comments, the
// text of its reviews and their inline comments. They are added source by source, so the final
// sort is what puts them in order of time. With a review_id only that review is read.
kiv::Result<Value> CliBackend::PullComments(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (kind == ForgeKind::kGitLab) {
    if (!a.review_id.empty()) {
      return Fail(std::string("forge: list-pull-comments: gitlab keeps no reviews to narrow by (an approval carries "
                              "no comments); list the merge request's comments without review_id"));
    }
    return gitLabMergeRequestNotes(ctx, cwd, a.id);
  }
  if (!a.review_id.empty()) return PullReviewComments(ctx, cwd, a.id, a.review_id);
  // On GitHub and Gitea a pull is also an issue with the same number, so its plain comments are
  // read with the pull's id.
  auto own = IssueCommentsAll(ctx, cwd, a.id);
  if (!own) return Fail(own.error());
  Value list = Value::array();
  for (auto& c : *own) list.push_back(asConversationEntry(std::move(c)));
  auto reviews = PullReviewsWithComments(ctx, cwd, a.id);
  if (!reviews) return Fail(reviews.error());
  for (auto& r : *reviews) {
    if (!r["body"].get_ref<const std::string&>().empty()) list.push_back(reviewComment(r));
    // Moving the comments out empties them inside the reviews, which are not read again after this
    // loop.
    for (auto& c : r["comments"]) list.push_back(std::move(c));
  }
  SortPullComments(list);
  return list;
}

kiv::Result<std::string> CliBackend::ListPullReviews(const Context& ctx, const std::string& cwd,
                                                     const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: list-pull-reviews requires id"));
  auto list = PullReviewsWithComments(ctx, cwd, a.id);
  if (!list) return Fail(list.error());
  return MarshalWithFields(*list, a.fields);
}

kiv::Result<std::string> CliBackend::ListPullComments(const Context& ctx, const std::string& cwd,
                                                      const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: list-pull-comments requires id"));
  auto list = PullComments(ctx, cwd, a);
  if (!list) return Fail(list.error());
  return MarshalWithFields(*list, a.fields);
}

// Turns the caller's word into the neutral state name, ignoring case and outer spaces: " Approve "
// gives "APPROVED", and both spellings of request-changes give "REQUEST_CHANGES". Other words,
// "approved" among them, give nullopt, which ReviewPull reports with the words it accepts.
std::optional<std::string> ReviewStateFor(std::string_view event) {
  std::string e(TrimSpace(event));
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (e == "approve") return "APPROVED";
  if (e == "request-changes" || e == "request_changes") return "REQUEST_CHANGES";
  if (e == "comment") return "COMMENT";
  return std::nullopt;
}

// Passes the forge's answer through unchanged once it is known to carry text. If the posted text
// was blank there is nothing to confirm, and the answer is not even parsed.
kiv::Result<std::string> ConfirmReviewBody(std::string_view answer, std::string_view posted) {
  if (TrimSpace(posted).empty()) return std::string(answer);
  auto obj = AnswerObject(answer);
  if (!obj) {
    return Fail(Wrap("forge: review-pull: the review the forge answered with cannot be read as a JSON object, so "
                     "its body cannot be confirmed",
                     obj.error()));
  }
  auto body = obj->find("body");
  // This checks that some text is there, not that it equals what was posted, so a forge that
  // reformats the body still passes.
  if (body == obj->end() || !body->is_string() || TrimSpace(body->get_ref<const std::string&>()).empty()) {
    return Fail(std::string(
        "forge: review-pull: the forge answered with a review that carries no body, though the call carried one: "
        "the review's text did not land, and a session reads its verdict off the review's body"));
  }
  return std::string(answer);
}

namespace {
// An inline comment the forge can place: a file and a line of it.
Status placeable(ForgeKind kind, const std::vector<ForgeInlineComment>& comments) {
  // Stops at the first comment that cannot be placed and names it by its index from 0, so a fault
  // in the second entry is reported as inline_comments[1].
  for (size_t i = 0; i < comments.size(); ++i) {
    if (comments[i].file.empty() || comments[i].line <= 0) {
      return Fail(Errorf("forge: review-pull: inline_comments[{}] needs a file and a line above 0 on {}, which "
                         "places a comment on a line of a file; put a remark without a place in body",
                         i, KindText(kind)));
    }
  }
  return Ok();
}
}  // namespace

// Builds a review out of separate GitLab writes: a note for the body, a discussion per inline
// comment, then the approval. Everything that can be refused up front, and the read of diff_refs,
// comes before the first write, because these writes are not one transaction.
kiv::Result<std::string> CliBackend::gitLabReview(const Context& ctx, const std::string& cwd, const ForgeArgs& a,
                                                  std::string_view event) {
  if (event == "REQUEST_CHANGES") {
    return Fail(std::string("forge: review-pull: gitlab has no request-changes verdict; post the verdict in body "
                            "with review_event comment and leave the merge request unapproved"));
  }
  // An approval may come without any text, but a comment review with neither text nor inline
  // comments would send nothing and leave no answer to return.
  if (event == "COMMENT" && TrimSpace(a.body).empty() && a.inline_comments.empty()) {
    return Fail(std::string("forge: review-pull: a comment review on gitlab is its notes, so it needs a body or "
                            "inline_comments"));
  }
  if (auto st = placeable(kind, a.inline_comments); !st) return Fail(st.error());
  Sorted refs;
  if (!a.inline_comments.empty()) {
    // An inline note is placed on the merge request's diff, named by its three commits.
    auto out = APICall(ctx, cwd, "GET", PullPath(a.id), std::nullopt, "");
    if (!out) return out;
    auto mr = DecodeObject(*out);
    if (!mr) return Fail(Wrap("forge: normalize merge request", mr.error()));
    auto it = mr->find("diff_refs");
    if (it == mr->end() || !it->is_object()) {
      return Fail(Errorf("forge: review-pull: merge request {} carries no diff_refs to place inline comments on",
                         a.id));
    }
    refs = *it;
  }
  std::optional<std::string> answer;
  if (!a.body.empty()) {
    Sorted note = {{"body", a.body}};
    auto r = PostWrite(ctx, cwd, false, "POST", note, PullConversationPath(a.id));
    if (!r) return r;
    answer = std::move(*r);
  }
  for (const auto& ic : a.inline_comments) {
    Sorted position = {{"position_type", "text"}, {"new_path", ic.file}, {"old_path", ic.file},
                       {"new_line", ic.line}};
    for (const char* key : {"base_sha", "start_sha", "head_sha"}) {
      auto v = refs.find(key);
      position[key] = v != refs.end() && v->is_string() ? v->get<std::string>() : std::string();
    }
    Sorted discussion = {{"body", ic.body}, {"position", std::move(position)}};
    auto r = PostWrite(ctx, cwd, false, "POST", discussion, PullPath(a.id) + "/discussions");
    if (!r) return r;
    // The first answer is kept: the body's note if there was one, otherwise the first discussion.
    // Later answers serve only to show that their write succeeded.
    if (!answer) answer = std::move(*r);
  }
  // The approval goes last, so it is sent only after the notes and discussions have been accepted.
  if (event == "APPROVED") {
    auto out = APICall(ctx, cwd, "POST", PullPath(a.id) + "/approve", std::nullopt, "");
    if (!out) return out;
    // With notes posted, their answer is returned and the approval's is not parsed. A bare
    // approval has no other answer, so its own must be readable; if not, the message warns that
    // the approval may exist, which matters before a retry.
    if (!answer) {
      auto obj = AnswerObject(*out);
      if (!obj) {
        return Fail(WrapText(fmt::format("forge: POST {}/approve: the write is unconfirmed: {}; the request was "
                                         "sent, so the approval may exist",
                                         PullPath(a.id), obj.error().message()),
                             obj.error()));
      }
      answer = json::Encode(*obj);
    }
  }
  // An answer is always set by now: a comment review without content was refused above, and an
  // approval fills it if nothing else did. When there is a body, the answer is that note, so the
  // check looks at the right text.
  return ConfirmReviewBody(*answer, a.body);
}

// Sends the verdict, text and inline comments as one request on GitHub and Gitea, after checking
// the arguments. GitLab takes its own route, since it has no such call.
kiv::Result<std::string> CliBackend::ReviewPull(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: review-pull requires id"));
  if (a.review_event.empty()) {
    return Fail(std::string("forge: review-pull requires review_event (approve, request-changes or comment)"));
  }
  auto event = ReviewStateFor(a.review_event);
  if (!event) {
    return Fail(Errorf("forge: review-pull: unknown review_event {} (want approve, request-changes, comment)",
                       Quote(a.review_event)));
  }
  if (kind == ForgeKind::kGitLab) return gitLabReview(ctx, cwd, a, *event);
  bool hub = kind == ForgeKind::kGitHub;
  if (hub) {
    if (auto st = placeable(kind, a.inline_comments); !st) return Fail(st.error());
  }
  Sorted body = Sorted::object();
  // GitHub's verdict is the verb, APPROVE; Gitea's the state it leaves, APPROVED.
  body["event"] = hub && *event == "APPROVED" ? std::string("APPROVE") : *event;
  if (!a.body.empty()) body["body"] = a.body;
  if (!a.inline_comments.empty()) {
    Sorted comments = Sorted::array();
    for (const auto& ic : a.inline_comments) {
      Sorted c = Sorted::object();
      c["body"] = ic.body;
      if (!ic.file.empty()) c["path"] = ic.file;
      if (hub) {
        // A line of the new file; GitHub's "position" counts lines of the diff instead.
        c["line"] = ic.line;
        c["side"] = "RIGHT";
      } else if (ic.line != 0) {
        c["new_position"] = ic.line;
      }
      comments.push_back(std::move(c));
    }
    body["comments"] = std::move(comments);
  }
  auto answer = PostWrite(ctx, cwd, false, "POST", body, PullPath(a.id) + "/reviews");
  if (!answer) return answer;
  return ConfirmReviewBody(*answer, a.body);
}

kiv::Result<std::string> CliBackend::CommentPull(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: comment-pull requires id"));
  if (a.body.empty()) return Fail(std::string("forge: comment-pull requires body"));
  Sorted body = {{"body", a.body}};
  return PostWrite(ctx, cwd, false, "POST", body, PullConversationPath(a.id));
}

// Reads the comment before an edit or delete, so a wrong id ends in an error that can say no write
// was sent. Ok means the answer was a readable JSON object.
Status CliBackend::CheckCommentID(const Context& ctx, const std::string& cwd, std::string_view comment_id) {
  auto out = APICall(ctx, cwd, "GET", commentPath(comment_id), std::nullopt, "");
  if (!out) {
    return Fail(WrapText(fmt::format("forge: comment_id {} names no comment on this repository, so no write was "
                                     "sent: {}",
                                     comment_id, out.error().message()),
                         out.error()));
  }
  // This must come before the parse: a successful but empty answer has its own meaning, and
  // AnswerObject would be asked to read a comment out of nothing.
  if (TrimSpace(*out).empty()) {
    return Fail(Errorf(
        "forge: comment_id {} names a comment of a kind neither verb writes — a review's own comment or an "
        "inline review comment — so no write was sent; take a comment_id from list-issue-comments",
        comment_id));
  }
  auto obj = AnswerObject(*out);
  if (!obj) {
    return Fail(WrapText(
        fmt::format("forge: comment_id {}: the forge's answer is not a comment: {}", comment_id,
                    obj.error().message()),
        obj.error()));
  }
  return Ok();
}

// Returns the path an edit or delete may write to, having read it first. Both verbs go through
// here, so a rule on which comments may be written belongs in this method.
kiv::Result<std::string> CliBackend::CommentWritePath(const Context& ctx, const std::string& cwd,
                                                      const ForgeArgs& a) {
  if (kind != ForgeKind::kGitLab) {
    if (auto st = CheckCommentID(ctx, cwd, a.comment_id); !st) return Fail(st.error());
    return commentPath(a.comment_id);
  }
  // GitLab addresses a note only under its issue or merge request.
  if (a.id.empty()) {
    return Fail(Errorf("forge: {} on gitlab requires id: a gitlab note lives under its issue or merge request, so "
                       "give that number as id beside comment_id",
                       a.verb));
  }
  kiv::Result<std::string> out;
  std::string path;
  // The caller gives a number but not whether it is an issue or a merge request, so the note is
  // looked up under each in turn. The first path that answers is the one returned; if both fail,
  // the error reported is the merge request's.
  for (std::string base : {"/repos/{owner}/{repo}/issues/", "/repos/{owner}/{repo}/merge_requests/"}) {
    path = base + PathEscape(a.id) + "/notes/" + PathEscape(a.comment_id);
    out = APICall(ctx, cwd, "GET", path, std::nullopt, "");
    if (out) break;
  }
  if (!out) {
    return Fail(WrapText(fmt::format("forge: comment_id {} names no comment on this repository, so no write was "
                                     "sent: {}",
                                     a.comment_id, out.error().message()),
                         out.error()));
  }
  auto obj = AnswerObject(*out);
  if (!obj) {
    return Fail(WrapText(fmt::format("forge: comment_id {}: the forge's answer is not a comment: {}", a.comment_id,
                                     obj.error().message()),
                         obj.error()));
  }
  auto sys = obj->find("system");
  auto type = obj->find("type");
  // The note exists but is not a plain comment: either flag alone is enough to refuse it. A
  // missing or null type passes, as only the text "DiffNote" marks an inline comment.
  if ((sys != obj->end() && sys->is_boolean() && sys->get<bool>()) ||
      (type != obj->end() && type->is_string() && type->get<std::string>() == "DiffNote")) {
    return Fail(Errorf("forge: comment_id {} names a note neither verb writes — a system note or an inline "
                       "comment of a merge request — so no write was sent; take a comment_id from "
                       "list-issue-comments",
                       a.comment_id));
  }
  return path;
}

// The new text replaces the old one, so an empty body is refused before any request.
kiv::Result<std::string> CliBackend::EditComment(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (a.comment_id.empty()) return Fail(std::string("forge: edit-comment requires comment_id"));
  if (a.body.empty()) return Fail(std::string("forge: edit-comment requires body"));
  auto path = CommentWritePath(ctx, cwd, a);
  if (!path) return path;
  Sorted body = {{"body", a.body}};
  return PostWrite(ctx, cwd, false, kind == ForgeKind::kGitLab ? "PUT" : "PATCH", body, *path);
}

kiv::Result<std::string> CliBackend::DeleteComment(const Context& ctx, const std::string& cwd,
                                                   const ForgeArgs& a) {
  if (a.comment_id.empty()) return Fail(std::string("forge: delete-comment requires comment_id"));
  auto path = CommentWritePath(ctx, cwd, a);
  if (!path) return path;
  auto out = APICall(ctx, cwd, "DELETE", *path, std::nullopt, "");
  if (!out) return out;
  // The forge's answer to a delete is dropped; success is reported in this fixed form whatever it
  // held.
  return std::string(R"({"ok":true})");
}

}  // namespace kiv::toolhost
