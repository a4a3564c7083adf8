// Feeds arbitrary bytes, as a forge client's answer, to the readers that turn GitHub's, GitLab's
// and Gitea's objects into the neutral shapes: each object kind read for each forge and mapped,
// a listing decoded and, as GitLab's file diffs, put together as one diff, and a title given or
// taken GitLab's draft marker. Beyond not crashing: every mapped shape encodes into JSON that
// parses again, an issue or pull that maps keeps its number readable as an integer, and marking a
// title a draft twice is marking it once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "toolhost/forge/forge.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void MustParse(const kiv::json::Value& v) {
  auto text = kiv::toolhost::MarshalShape(v);
  Check(text.has_value() && kiv::json::Parse(*text).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace th = kiv::toolhost;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string draft = th::GitLabDraftTitle(in, true);
  Check(th::GitLabDraftTitle(draft, true) == draft);
  (void)th::GitLabDraftTitle(in, false);

  auto obj = kiv::json::ParseSorted(in);
  if (obj) {
    for (auto kind : {th::ForgeKind::kGitea, th::ForgeKind::kGitHub, th::ForgeKind::kGitLab}) {
      th::CliBackend b;
      b.kind = kind;
      using O = th::ForgeObject;
      auto common = [&](O what) { return b.Common(what, *obj); };
      auto user = common(O::kUser);
      MustParse(th::NormUser(&user));
      MustParse(th::MapRepo(common(O::kRepo)));
      for (O what : {O::kIssue, O::kPull}) {
        auto shaped = what == O::kPull ? th::MapPull(common(what)) : th::MapIssue(common(what));
        if (shaped) {
          Check((*shaped)["number"].is_number_integer());
          MustParse(*shaped);
        }
      }
      MustParse(th::MapComment(common(O::kComment)));
      MustParse(th::MapReview(common(O::kReview)));
      MustParse(th::MapReviewComment(common(O::kReviewComment)));
      MustParse(th::MapCommit(common(O::kCommit)));
      (void)common(O::kTimelineEvent);
    }
  }
  if (auto rows = th::DecodeObjectList(in)) (void)th::GitLabDiffText(*rows);
  return 0;
}
