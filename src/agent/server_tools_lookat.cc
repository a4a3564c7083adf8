// look_at: an image file from the tool host, shown to the vision alias with the model's question.
// Everything that can refuse the call (arguments, runner, size, type) does so before the model
// is called, so a wrong file costs no model call.
#include <cstring>

#include <fmt/format.h>

#include "agent/server_tools.h"
#include "agent/service.h"
#include "agent/tools.h"
#include "agent/turn_run.h"
#include "base/format.h"
#include "toolhost/workspace/clientprotocol.h"

namespace kiv::agent {
namespace {

// The image types the model layer accepts.
bool visionType(std::string_view t) {
  return t == "image/jpeg" || t == "image/png" || t == "image/gif" || t == "image/webp";
}

}  // namespace

std::string lookAtQuestionExcerpt(std::string_view question) {
  // Count code points; cut after 159 when there are more than 160.
  size_t runes = 0, cut = 0, i = 0;
  while (i < question.size()) {
    DecodedRune r = DecodeRune(question.substr(i));
    i += r.width > 0 ? r.width : 1;
    ++runes;
    if (runes == lookAtExcerptRunes - 1) cut = i;
  }
  if (runes <= lookAtExcerptRunes) return std::string(question);
  return std::string(question.substr(0, cut)) + "…";
}

Result<std::string> lookAt(Service& s, const Context& ctx, int64_t session_id, ToolRunner* runner,
                           const std::string& args) {
  std::string path, question;
  if (auto st = decodeToolArgs("look_at", args, {{"path", &path}, {"question", &question}}); !st) {
    return Fail(st.error());
  }
  if (path.empty()) return Fail(Error("look_at: path is empty — name the image file to look at"));
  if (question.empty()) {
    return Fail(Errorf("look_at: question is empty — say what the vision model should answer about {}", path));
  }
  auto* reader = dynamic_cast<FileReader*>(runner);
  if (reader == nullptr) {
    return Fail(Error(
        "look_at: this runner cannot read the tool host's filesystem — no file.read capability on this turn's runner"));
  }
  auto [call_ctx, cancel] = Context::WithTimeout(ctx, lookAtTimeout);
  auto bytes = reader->ReadFile(call_ctx, path, lookAtMaxBytes);
  if (!bytes) {
    cancel();
    return Fail(Wrap("look_at", bytes.error()));
  }
  // A reader that hands back more than it was allowed is refused here too.
  if (static_cast<int64_t>(bytes->size()) > lookAtMaxBytes) {
    cancel();
    return Fail(Errorf("look_at: {} is {} bytes, over the {} byte limit", path, bytes->size(), lookAtMaxBytes));
  }
  const std::string type = sniffContentType(*bytes);
  if (!visionType(type)) {
    cancel();
    return Fail(Errorf("look_at: {} is {}, not an image format the vision providers accept (jpeg, png, gif, webp)",
                       path, type));
  }
  llm::ChatRequest req;
  llm::Message m;
  m.role = "user";
  llm::Part text;
  text.text = question;
  m.parts.push_back(std::move(text));
  m.parts.push_back(llm::ImagePart("data:" + type + ";base64," + toolhost::Base64Encode(*bytes)));
  req.messages.push_back(std::move(m));
  auto answer = CallAlias(s, call_ctx, session_id, "vision", std::move(req));
  cancel();
  if (!answer) {
    return Fail(WrapText(fmt::format("look_at {} (question {}): {}", path, Quote(lookAtQuestionExcerpt(question)),
                                     answer.error().message()),
                         answer.error()));
  }
  return std::move(*answer);
}

// ---- content sniffing (the WHATWG rules for an unknown type, scriptable types included) ----

namespace {

constexpr size_t kSniffLen = 512;

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

std::string_view skipWS(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && isWS(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// pattern compared byte by byte under mask.
bool masked(std::string_view d, std::string_view pattern, std::string_view mask) {
  if (d.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

bool exact(std::string_view d, std::string_view prefix) { return d.starts_with(prefix); }

// "<TAG" compared without regard to ASCII case after white space, then a tag-terminating byte.
bool htmlSig(std::string_view d, std::string_view tag) {
  d = skipWS(d);
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    if (t >= 'A' && t <= 'Z') c &= 0xDF;
    if (c != t) return false;
  }
  unsigned char term = static_cast<unsigned char>(d[tag.size()]);
  return term == ' ' || term == '>';
}

// An MP4 file: an ftyp box whose major or a compatible brand starts "mp4".
bool mp4Sig(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8) |
                 static_cast<uint32_t>(static_cast<unsigned char>(d[3]));
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (st + 3 > d.size()) break;
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool binaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string sniffContentType(std::string_view data) {
  std::string_view d = data.substr(0, std::min(data.size(), kSniffLen));
  static constexpr std::string_view kHTMLTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",
                                                   "<DIV",           "<FONT", "<TABLE", "<A",      "<STYLE",  "<TITLE",
                                                   "<B",             "<BODY", "<BR",    "<P",      "<!--"};
  for (auto tag : kHTMLTags) {
    if (htmlSig(d, tag)) return "text/html; charset=utf-8";
  }
  if (exact(skipWS(d), "<?xml")) return "text/xml; charset=utf-8";
  if (exact(d, "%PDF-")) return "application/pdf";
  if (exact(d, "%!PS-Adobe-")) return "application/postscript";
  if (exact(d, std::string_view("\xFE\xFF", 2))) return "text/plain; charset=utf-16be";
  if (exact(d, std::string_view("\xFF\xFE", 2))) return "text/plain; charset=utf-16le";
  if (exact(d, std::string_view("\xEF\xBB\xBF", 3))) return "text/plain; charset=utf-8";
  // Images.
  if (exact(d, std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (exact(d, std::string_view("\x00\x00\x02\x00", 4))) return "image/x-icon";
  if (exact(d, "BM")) return "image/bmp";
  if (exact(d, "GIF87a") || exact(d, "GIF89a")) return "image/gif";
  if (masked(d, std::string_view("RIFF\x00\x00\x00\x00WEBPVP", 14),
             std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14))) {
    return "image/webp";
  }
  if (exact(d, std::string_view("\x89PNG\x0D\x0A\x1A\x0A", 8))) return "image/png";
  if (exact(d, std::string_view("\xFF\xD8\xFF", 3))) return "image/jpeg";
  // Audio and video.
  const std::string_view riff_mask("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12);
  if (masked(d, std::string_view("FORM\x00\x00\x00\x00" "AIFF", 12), riff_mask)) return "audio/aiff";
  if (exact(d, "ID3")) return "audio/mpeg";
  if (exact(d, std::string_view("OggS\x00", 5))) return "application/ogg";
  if (exact(d, std::string_view("MThd\x00\x00\x00\x06", 8))) return "audio/midi";
  if (masked(d, std::string_view("RIFF\x00\x00\x00\x00" "AVI ", 12), riff_mask)) return "video/avi";
  if (masked(d, std::string_view("RIFF\x00\x00\x00\x00WAVE", 12), riff_mask)) return "audio/wave";
  if (mp4Sig(d)) return "video/mp4";
  if (exact(d, std::string_view("\x1A\x45\xDF\xA3", 4))) return "video/webm";
  // Fonts.
  if (d.size() >= 36 && d.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  if (exact(d, std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
  if (exact(d, "OTTO")) return "font/otf";
  if (exact(d, "ttcf")) return "font/collection";
  if (exact(d, "wOFF")) return "font/woff";
  if (exact(d, "wOF2")) return "font/woff2";
  // Archives.
  if (exact(d, std::string_view("\x1F\x8B\x08", 3))) return "application/x-gzip";
  if (exact(d, std::string_view("PK\x03\x04", 4))) return "application/zip";
  if (exact(d, std::string_view("Rar!\x1A\x07\x00", 7)) || exact(d, std::string_view("Rar!\x1A\x07\x01\x00", 8))) {
    return "application/x-rar-compressed";
  }
  if (exact(d, std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";
  for (unsigned char c : d) {
    if (binaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace kiv::agent
