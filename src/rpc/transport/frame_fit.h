// Keeps an answer that carries stored text inside the frame every peer reads.
//
// A peer reads frames of at most kMaxMessageBytes; a larger one closes its connection. Stored
// texts (a message kept by an older build, a listing of many long messages) can outgrow that, so
// an answer that carries them cuts its longest texts, all to the same length, until the encoded
// answer fits: each keeps its beginning and its end, and a line in its middle says how much of it
// was left out. Answers that fit are sent untouched.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "rpc/transport/protocol.h"

namespace kiv::rpc {

// The most of an answer's result that goes in one frame: the read limit less room for the
// envelope (id, version, the members around the result). A slow reader only slows the write of a
// large frame down: the writer's bound is on a stall, not on the whole write.
inline constexpr size_t kMaxResultBytes = kMaxMessageBytes - (size_t{1} << 20);

// The bytes s takes inside a JSON string as the canonical encoder writes it, quotes left out.
size_t EncodedTextBytes(std::string_view s);

// Cuts the longest of texts (string values inside result) until json::Encode(result) is at most
// budget bytes. Fails, changing nothing that matters, when even cutting every text to its marker
// cannot make it fit (a listing of very many entries).
Status FitResult(json::Value& result, const std::vector<json::Value*>& texts, size_t budget = kMaxResultBytes);

// The string members of a stored message's JSON form that may be cut.
std::vector<json::Value*> MessageTexts(json::Value& message);

}  // namespace kiv::rpc
