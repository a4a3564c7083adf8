// The forge tool's review and pull-comment verbs: reviews with their inline comments, the merged
// conversation of a pull, posting a review whose text is confirmed, and the comment writes that
// first make sure the id names a comment of the conversation.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/format.h"
#include "toolhost/forge.h"

namespace kiv::toolhost {

using json::Sorted;
using json::Value;

namespace {

// Reviews hang off the pull's path, while conversation comments go through the issue paths. The id
// is escaped so that it stays one piece of the path.
std::string pullPath(std::string_view id) { return "/repos/{owner}/{repo}/pulls/" + PathEscape(id); }
// Comments are addressed by their own id across the repository, with no issue or pull number,
// which is why the edit and delete verbs need just comment_id.
std::string commentPath(std::string_view id) {
  return "/repos/{owner}/{repo}/issues/comments/" + PathEscape(id);
}

// A review's own text as one entry of the conversation, dated by its submission.
Value reviewComment(const Value& review) {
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

// Gives a plain conversation comment the same place keys that review entries have, so readers of
// the merged list need not test for them.
Value asConversationEntry(Value comment) {
  comment["file"] = "";
  comment["line"] = 0;
  comment["path"] = "";
  return comment;
}

}  // namespace

// Orders entries by created_at, then by id. Every entry must already hold a string created_at and
// an integer id, because the comparison reads both without checking.
void SortPullComments(Value& list) {
  std::vector<Value> items(list.begin(), list.end());
  std::stable_sort(items.begin(), items.end(), [](const Value& x, const Value& y) {
    // Times are compared as text, which matches time order as long as they share one format and
    // zone: "2024-01-02T09:00:00Z" sorts before "2024-01-02T10:00:00Z".
    const auto& cx = x["created_at"].get_ref<const std::string&>();
    const auto& cy = y["created_at"].get_ref<const std::string&>();
    if (cx != cy) return cx < cy;
    // Equal times fall back to the number, so id 9 comes before id 10, which a text comparison
    // would reverse.
    return x["id"].get<int64_t>() < y["id"].get<int64_t>();
  });
  list = Value::array();
  for (auto& i : items) list.push_back(std::move(i));
}

kiv::Result<Value> CliBackend::PullReviewInlineComments(const Context& ctx, const std::string& cwd,
                                                        std::string_view pull, std::string_view review) {
  Value list = Value::array();
  // An empty id or "0" names no review, so the answer is an empty list and no call is made.
  if (review.empty() || review == "0") return list;
  auto rows = ReadAllPages(ctx, cwd, pullPath(pull) + "/reviews/" + PathEscape(review) + "/comments");
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows) list.push_back(MapReviewComment(row));
  return list;
}

// Reads the reviews and then makes a separate comment read for each, so the cost grows with the
// number of reviews. The first failing read fails the whole list.
kiv::Result<Value> CliBackend::PullReviewsWithComments(const Context& ctx, const std::string& cwd,
                                                       std::string_view pull) {
  auto rows = ReadAllPages(ctx, cwd, pullPath(pull) + "/reviews");
  if (!rows) return Fail(rows.error());
  Value list = Value::array();
  for (const auto& row : *rows) {
    Value r = MapReview(row);
    // The mapped id is turned back into text for the path. An id of 0 becomes "0", which
    // PullReviewInlineComments answers with an empty list without a call.
    auto inline_comments =
        PullReviewInlineComments(ctx, cwd, pull, std::to_string(r["id"].get<int64_t>()));
    if (!inline_comments) return Fail(inline_comments.error());
    r["comments"] = std::move(*inline_comments);
    list.push_back(std::move(r));
  }
  return list;
}

// The conversation of one review: its own text, if it has any, and its inline comments.
// PullComments calls this with a non-empty id; "0" is answered with an empty list before any read.
kiv::Result<Value> CliBackend::PullReviewComments(const Context& ctx, const std::string& cwd,
                                                  std::string_view pull, std::string_view review) {
  Value list = Value::array();
  if (review == "0") return list;
  auto out = APICall(ctx, cwd, "GET", pullPath(pull) + "/reviews/" + PathEscape(review), std::nullopt, "");
  if (!out) return Fail(out.error());
  auto obj = DecodeObject(*out);
  if (!obj) return Fail(Wrap("forge: normalize review", obj.error()));
  Value r = MapReview(*obj);
  // A review without text, such as a bare approval, adds no entry of its own, though its inline
  // comments still follow.
  if (!r["body"].get_ref<const std::string&>().empty()) list.push_back(reviewComment(r));
  auto inline_comments = PullReviewInlineComments(ctx, cwd, pull, review);
  if (!inline_comments) return Fail(inline_comments.error());
  for (auto& c : *inline_comments) list.push_back(std::move(c));
  SortPullComments(list);
  return list;
}

// With review_id set, this is the one review's comments. Otherwise it merges three sources: the
// issue-style comments, each review's text and each review's inline comments. Two plain comments,
// a review with text and three inline comments, and a bare approval make 2 + 1 + 3 + 0 = 6
// entries.
kiv::Result<Value> CliBackend::PullComments(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (!a.review_id.empty()) return PullReviewComments(ctx, cwd, a.id, a.review_id);
  auto own = IssueCommentsAll(ctx, cwd, a.id);
  if (!own) return Fail(own.error());
  Value list = Value::array();
  for (auto& c : *own) list.push_back(asConversationEntry(std::move(c)));
  auto reviews = PullReviewsWithComments(ctx, cwd, a.id);
  if (!reviews) return Fail(reviews.error());
  for (auto& r : *reviews) {
    // The review's text is copied out before its comments are moved away on the next line.
    if (!r["body"].get_ref<const std::string&>().empty()) list.push_back(reviewComment(r));
    for (auto& c : r["comments"]) list.push_back(std::move(c));
  }
  // The sources were appended group by group, so without this sort the list would not read in time
  // order.
  SortPullComments(list);
  return list;
}

kiv::Result<std::string> CliBackend::ListPullReviews(const Context& ctx, const std::string& cwd,
                                                     const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: list-pull-reviews requires id"));
  // Keeps inline comments nested under their review, where list-pull-comments flattens them into
  // one list.
  auto list = PullReviewsWithComments(ctx, cwd, a.id);
  if (!list) return Fail(list.error());
  return MarshalWithFields(*list, a.fields);
}

kiv::Result<std::string> CliBackend::ListPullComments(const Context& ctx, const std::string& cwd,
                                                      const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: list-pull-comments requires id"));
  // The arguments go through whole, so here a review_id does narrow the result, unlike in
  // get-pull.
  auto list = PullComments(ctx, cwd, a);
  if (!list) return Fail(list.error());
  return MarshalWithFields(*list, a.fields);
}

// Turns the caller's word into the event sent to the forge, ignoring case and surrounding blanks:
// " Request_Changes " gives "REQUEST_CHANGES". The match is on whole words, so "approved" gives
// none and the caller reports it.
std::optional<std::string> ReviewStateFor(std::string_view event) {
  std::string e(TrimSpace(event));
  // The cast to unsigned char matters: std::tolower is undefined for a negative value, which a
  // non-ASCII byte may be as a plain char.
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (e == "approve") return "APPROVED";
  if (e == "request-changes" || e == "request_changes") return "REQUEST_CHANGES";
  if (e == "comment") return "COMMENT";
  return std::nullopt;
}

// Checks that a review posted with text came back with text. It tests for presence and does not
// compare the two, so a forge that reformats the body still passes. The answer is handed back
// unchanged.
kiv::Result<std::string> ConfirmReviewBody(std::string_view answer, std::string_view posted) {
  // With no text posted there is nothing to confirm, and the answer is passed on without being
  // parsed.
  if (TrimSpace(posted).empty()) return std::string(answer);
  auto obj = AnswerObject(answer);
  if (!obj) {
    return Fail(Wrap("forge: review-pull: the review the forge answered with cannot be read as a JSON object, so "
                     "its body cannot be confirmed",
                     obj.error()));
  }
  auto body = obj->find("body");
  if (body == obj->end() || !body->is_string() || TrimSpace(body->get_ref<const std::string&>()).empty()) {
    return Fail(std::string(
        "forge: review-pull: the forge answered with a review that carries no body, though the call carried one: "
        "the review's text did not land, and a session reads its verdict off the review's body (§8)"));
  }
  return std::string(answer);
}

kiv::Result<std::string> CliBackend::ReviewPull(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: review-pull requires id"));
  if (a.review_event.empty()) {
    return Fail(std::string("forge: review-pull requires review_event (approve, request-changes or comment)"));
  }
  // Resolved before the body is built, so an unknown word ends the call with nothing posted.
  auto event = ReviewStateFor(a.review_event);
  if (!event) {
    return Fail(Errorf("forge: review-pull: unknown review_event {} (want approve, request-changes, comment)",
                       Quote(a.review_event)));
  }
  Sorted body = Sorted::object();
  body["event"] = *event;
  if (!a.body.empty()) body["body"] = a.body;
  if (!a.inline_comments.empty()) {
    Sorted comments = Sorted::array();
    for (const auto& ic : a.inline_comments) {
      Sorted c = Sorted::object();
      c["body"] = ic.body;
      if (!ic.file.empty()) c["path"] = ic.file;
      if (ic.line != 0) c["new_position"] = ic.line;
      comments.push_back(std::move(c));
    }
    body["comments"] = std::move(comments);
  }
  auto answer = PostWrite(ctx, cwd, false, "POST", body, pullPath(a.id) + "/reviews");
  if (!answer) return answer;
  // An error from here comes after the post succeeded, so the review may already exist on the
  // forge; repeating the call could add a second one.
  return ConfirmReviewBody(*answer, a.body);
}

kiv::Result<std::string> CliBackend::CommentPull(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: comment-pull requires id"));
  if (a.body.empty()) return Fail(std::string("forge: comment-pull requires body"));
  Sorted body = {{"body", a.body}};
  // A pull's conversation is its issue-style comment listing.
  return PostWrite(ctx, cwd, false, "POST", body, "/repos/{owner}/{repo}/issues/" + PathEscape(a.id) + "/comments");
}

// Reads the comment before a write to it. Three answers stop the write: a failed read, a blank
// success and something other than a JSON object. The object's fields are not inspected.
Status CliBackend::CheckCommentID(const Context& ctx, const std::string& cwd, std::string_view comment_id) {
  auto out = APICall(ctx, cwd, "GET", commentPath(comment_id), std::nullopt, "");
  if (!out) {
    return Fail(WrapText(fmt::format("forge: comment_id {} names no comment on this repository, so no write was "
                                     "sent: {}",
                                     comment_id, out.error().message()),
                         out.error()));
  }
  // Must come before the object test below, which would otherwise report a blank answer as
  // unreadable instead of explaining which kind of id was given.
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

kiv::Result<std::string> CliBackend::EditComment(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (a.comment_id.empty()) return Fail(std::string("forge: edit-comment requires comment_id"));
  if (a.body.empty()) return Fail(std::string("forge: edit-comment requires body"));
  // The lookup costs one extra read and comes last among the checks, so missing arguments are
  // reported without touching the network.
  if (auto st = CheckCommentID(ctx, cwd, a.comment_id); !st) return Fail(st.error());
  Sorted body = {{"body", a.body}};
  return PostWrite(ctx, cwd, false, "PATCH", body, commentPath(a.comment_id));
}

kiv::Result<std::string> CliBackend::DeleteComment(const Context& ctx, const std::string& cwd,
                                                   const ForgeArgs& a) {
  if (a.comment_id.empty()) return Fail(std::string("forge: delete-comment requires comment_id"));
  // A failed check returns before the DELETE, so an id that names no editable comment is not
  // answered with ok.
  if (auto st = CheckCommentID(ctx, cwd, a.comment_id); !st) return Fail(st.error());
  auto out = APICall(ctx, cwd, "DELETE", commentPath(a.comment_id), std::nullopt, "");
  if (!out) return out;
  // The forge's own answer to a successful delete is dropped in favour of a fixed one, so callers
  // see the same result whatever text it sent.
  return std::string(R"({"ok":true})");
}

}  // namespace kiv::toolhost
