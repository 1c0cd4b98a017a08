// SDP and ICE server text helpers of the WebRTC layer.
#include <algorithm>
#include <map>

#include "base/text.h"
#include "rtc/h264_profile.h"
#include "rtc/sdp.h"

namespace rtc::sdp {
namespace {

// Picks from an SDP offer the formats and extension id to answer with, and builds the caps strings
// and ICE server URLs the stack takes. Lines splits the text into trimmed views that point into
// the caller's buffer, so that text must outlive them. Section and ValueOf narrow those lines to
// one attribute of one section for MidOf and UfragOf. ChooseH264 and ChooseOpus walk the lines
// themselves; the first gathers all candidates before ranking them, the second stops after the
// first audio section.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  // The test is <= so that the text after the last newline counts as a line even when empty: "a\n"
  // gives "a" and "". Setting pos to end + 1 then passes size() and ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(base::TrimSpace(text.substr(pos, end - pos)));
    pos = end + 1;
  }
  return out;
}

// The lines of m-section index mline (-1: the session part before the first m-line).
std::vector<std::string_view> Section(std::string_view text, int mline) {
  std::vector<std::string_view> out;
  // Starting at -1 makes the session part match mline -1. The counter rises before the comparison,
  // so an m-line belongs to the section it opens.
  int current = -1;
  for (auto line : Lines(text)) {
    if (line.starts_with("m=")) current++;
    if (current == mline) out.push_back(line);
  }
  return out;
}

// The first matching line wins. A missing attribute and one with an empty value both come back as
// an empty string.
std::string ValueOf(const std::vector<std::string_view>& lines, std::string_view prefix) {
  for (auto line : lines) {
    if (line.starts_with(prefix)) return std::string(base::TrimSpace(line.substr(prefix.size())));
  }
  return {};
}

// "a=fmtp:<pt> k=v;k=v" parameters, keys lower-cased.
std::map<std::string, std::string> FmtpParams(std::string_view rest) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t end = rest.find(';', pos);
    if (end == std::string_view::npos) end = rest.size();
    auto item = base::TrimSpace(rest.substr(pos, end - pos));
    auto eq = item.find('=');
    if (eq != std::string_view::npos) {
      // Values are lower-cased as well as keys, so ChooseH264 can compare profile ids in plain
      // lower case. A repeated key keeps its last value, and items without "=" are skipped.
      out[base::LowerASCII(base::TrimSpace(item.substr(0, eq)))] = base::LowerASCII(base::TrimSpace(item.substr(eq + 1)));
    }
    pos = end + 1;
  }
  return out;
}

bool ParsePt(std::string_view s, int& pt) {
  // At most three digits keeps the sum below 1000, so it cannot overflow. On failure pt may
  // already hold a partial value; callers must use it only after a true result.
  if (s.empty() || s.size() > 3) return false;
  pt = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    pt = pt * 10 + (c - '0');
  }
  return pt <= 127;
}

// Percent-escapes everything but unreserved characters.
std::string Escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be invalid for isalnum and would index
  // outside hex. "@" (0x40) becomes "%40".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<ProfileLevel> ParseProfileLevelId(std::string_view plid) {
  if (plid.size() != 6) return std::nullopt;
  uint32_t v = 0;
  for (char c : plid) {
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v << 4 | uint32_t(d);
  }
  // Six hex digits fill 24 bits, one byte per field: "42e01f" gives profile 0x42, constraints 0xe0
  // and level 0x1f (31).
  return ProfileLevel{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// An id that does not parse or names another profile gives an empty string, so H264StreamCaps then
// leaves profile and level open. "42e01f" gives constrained-baseline at level 3.1.
std::string CapsProfileLevel(std::string_view plid) {
  auto pl = ParseProfileLevelId(plid);
  if (!pl) return {};
  unsigned iop = pl->constraints, level = pl->levelIdc;
  const char* profile = nullptr;
  switch (pl->profileIdc) {
    case 0x42: profile = (iop & 0x40) ? "constrained-baseline" : "baseline"; break;
    case 0x4d: profile = "main"; break;
    case 0x58: profile = "extended"; break;
    case 0x64: profile = (iop & 0x0C) == 0x0C ? "constrained-high" : "high"; break;
    default: return {};
  }
  std::string lv = level % 10 == 0 ? std::to_string(level / 10) : base::Format("%u.%u", level / 10, level % 10);
  // Level 1b shares level_idc 11 with level 1.1 in this profile; the constraint bit 0x10 tells
  // them apart.
  if (level == 11 && pl->profileIdc == 0x42 && (iop & 0x10)) lv = "1b";
  return base::Format(",profile=%s,level=(string)%s", profile, lv.c_str());
}

std::string H264StreamCaps(std::string_view plid) {
  return "video/x-h264,stream-format=byte-stream,alignment=au" + CapsProfileLevel(plid);
}

std::string H264RtpCaps(int payloadType, std::string_view plid) {
  // Here a bad id empties the whole caps string, unlike in H264StreamCaps, so callers must expect
  // an empty result.
  if (!ParseProfileLevelId(plid)) return {};
  return base::Format(
      "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=%d,"
      "packetization-mode=(string)1,profile-level-id=(string)%s",
      payloadType, base::LowerASCII(plid).c_str());
}

base::Result<H264Format> ChooseH264(std::string_view offer, bool wantHigh) {
  // Payload types named H264 in the video sections, in offer order.
  std::vector<int> h264;
  // Parameters are keyed by payload type and joined with the rtpmap entries only after the scan,
  // so the order of the two lines in the offer does not matter.
  std::map<int, std::map<std::string, std::string>> fmtp;
  for (auto line : Lines(offer)) {
    auto lower = base::LowerASCII(line);
    int pt = 0;
    if (lower.starts_with("a=rtpmap:")) {
      auto rest = std::string_view(lower).substr(9);
      auto sp = rest.find(' ');
      if (sp == std::string_view::npos || !ParsePt(rest.substr(0, sp), pt)) continue;
      if (base::TrimSpace(rest.substr(sp + 1)).starts_with("h264/90000")) h264.push_back(pt);
    } else if (lower.starts_with("a=fmtp:")) {
      auto rest = std::string_view(lower).substr(7);
      auto sp = rest.find(' ');
      if (sp == std::string_view::npos || !ParsePt(rest.substr(0, sp), pt)) continue;
      fmtp[pt] = FmtpParams(rest.substr(sp + 1));
    }
  }
  // Rank: 0 the exact profile-level-id, 1 the same profile at another level, 2 (baseline
  // only) plain baseline, which decodes a constrained-baseline stream. An id that is not six
  // hex digits is never chosen: the stack would be handed caps it cannot parse.
  std::string invalid;  // the first such id, for the error
  // A lower rank is better and -1 rules the format out. The lambda also records the first
  // malformed id as a side effect, which the error text below uses.
  auto rank = [&](const std::string& plid, bool high) -> int {
    if (!ParseProfileLevelId(plid)) {
      if (invalid.empty() && !plid.empty()) invalid = plid;
      return -1;
    }
    if (plid == (high ? "640c1f" : "42e01f")) return 0;
    if (high) return plid.starts_with("640c") ? 1 : -1;
    if (plid.starts_with("42e0") || plid.starts_with("42c0") || plid.starts_with("4240")) return 1;
    if (plid.starts_with("4200")) return 2;
    return -1;
  };
  // When High is wanted, a baseline pass follows only if the High pass found nothing. Otherwise
  // the first pass is already the baseline one and the loop ends after it.
  for (bool high : {wantHigh, false}) {
    if (high && !wantHigh) continue;
    int bestRank = 99;
    H264Format best;
    for (int pt : h264) {
      auto it = fmtp.find(pt);
      if (it == fmtp.end()) continue;
      auto& p = it->second;
      // A missing key reads as an empty string through operator[], so a format that doesn't state
      // mode 1 is passed over.
      if (p["packetization-mode"] != "1") continue;
      int r = rank(p["profile-level-id"], high);
      // The strict comparison keeps the earlier payload type on a tie, which respects the order of
      // the offer.
      if (r < 0 || r >= bestRank) continue;
      bestRank = r;
      best.payloadType = pt;
      best.profile = r == 0 ? (high ? "640c1f" : "42e01f") : p["profile-level-id"];
    }
    if (bestRank != 99) {
      best.playoutDelayId = VideoExtmapId(offer, kPlayoutDelayUri);
      return best;
    }
    if (!high) break;
  }
  if (!invalid.empty()) {
    // The id comes from the remote offer and may be any length, so the message quotes no more than
    // 16 characters of it.
    if (invalid.size() > 16) invalid = invalid.substr(0, 16) + "...";
    return base::Fail(base::Format(
        "the offer has no usable H.264 format (packetization-mode=1): profile-level-id %s is not 6 hex digits",
        base::Quote(invalid).c_str()));
  }
  return base::Fail("the offer has no usable H.264 format (packetization-mode=1)");
}

int VideoExtmapId(std::string_view offer, std::string_view uri) {
  bool video = false;
  for (auto line : Lines(offer)) {
    if (line.starts_with("m=")) video = line.starts_with("m=video ");
    if (!video || !line.starts_with("a=extmap:")) continue;
    auto rest = line.substr(9);
    auto sp = rest.find(' ');
    if (sp == std::string_view::npos) continue;
    auto idText = rest.substr(0, sp);
    // An extmap id may carry a direction, as in "3/sendonly"; only the "3" is kept. Without a
    // slash, find returns npos and the whole text stays.
    idText = idText.substr(0, idText.find('/'));
    auto value = base::TrimSpace(rest.substr(sp + 1));
    if (value.substr(0, value.find(' ')) != uri) continue;
    int id = 0;
    // One-byte RTP header extensions can use ids 1 to 14 only. An id outside that range ends the
    // search with 0, the same result as an absent extension.
    if (!ParsePt(idText, id) || id < 1 || id > 14) return 0;
    return id;
  }
  return 0;
}

bool OfferSupportsHigh(std::string_view offer) {
  for (auto line : Lines(offer)) {
    auto lower = base::LowerASCII(line);
    if (!lower.starts_with("a=fmtp:")) continue;
    auto rest = std::string_view(lower).substr(7);
    auto sp = rest.find(' ');
    if (sp == std::string_view::npos) continue;
    auto p = FmtpParams(rest.substr(sp + 1));
    auto& plid = p["profile-level-id"];
    // These are the conditions a format must meet in the High pass of ChooseH264: mode 1 and a
    // valid id starting with 640c.
    if (p["packetization-mode"] == "1" && ParseProfileLevelId(plid) && plid.starts_with("640c")) return true;
  }
  return false;
}

OpusFormat ChooseOpus(std::string_view offer) {
  OpusFormat out;
  bool audio = false, wants = false;
  int pt = 0;
  for (auto line : Lines(offer)) {
    if (line.starts_with("m=")) {
      // The first audio section only: one sound track.
      if (audio) break;
      // Sections before the first audio one leave audio false and are skipped. The flag stays true
      // after the loop, whether a later m-line or the end of the text stopped it.
      audio = line.starts_with("m=audio ");
      wants = audio;
      continue;
    }
    if (!audio) continue;
    auto lower = base::LowerASCII(base::TrimSpace(line));
    // These directions are the offerer's: with either of them it does not want to receive sound,
    // so no payload type is returned.
    if (lower == "a=inactive" || lower == "a=sendonly") wants = false;
    // Testing pt for 0 keeps the first Opus entry and ignores later ones.
    if (pt == 0 && lower.starts_with("a=rtpmap:")) {
      auto rest = std::string_view(lower).substr(9);
      auto sp = rest.find(' ');
      int p = 0;
      if (sp == std::string_view::npos || !ParsePt(rest.substr(0, sp), p)) continue;
      if (base::TrimSpace(rest.substr(sp + 1)) == "opus/48000/2") pt = p;
    }
  }
  // Only the dynamic payload range is accepted; otherwise payloadType keeps its default.
  if (audio && wants && pt >= 96 && pt <= 127) out.payloadType = pt;
  return out;
}

std::string OpusRtpCaps(int payloadType) {
  return base::Format(
      "application/x-rtp,media=(string)audio,encoding-name=(string)OPUS,clock-rate=(int)48000,payload=(int)%d,"
      "encoding-params=(string)2,minptime=(string)10,useinbandfec=(string)1,stereo=(string)1,sprop-stereo=(string)1",
      payloadType);
}

std::string MidOf(std::string_view sdp, int mline) { return ValueOf(Section(sdp, mline), "a=mid:"); }

std::string UfragOf(std::string_view sdp, int mline) {
  auto v = ValueOf(Section(sdp, mline), "a=ice-ufrag:");
  // A section's own ufrag takes precedence over the session-level one, which serves as the
  // fallback.
  return v.empty() ? ValueOf(Section(sdp, -1), "a=ice-ufrag:") : v;
}

std::optional<std::string> StackIceUrl(std::string_view url, std::string_view username,
                                       std::string_view credential) {
  url = base::TrimSpace(url);
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto scheme = base::LowerASCII(url.substr(0, colon));
  auto rest = url.substr(colon + 1);
  while (rest.starts_with("/")) rest.remove_prefix(1);  // tolerate "stun://host"
  if (rest.empty()) return std::nullopt;
  if (scheme == "stun") {
    auto q = rest.find('?');
    // The query is dropped for STUN, while TURN keeps it below because it can select the
    // transport.
    return "stun://" + std::string(rest.substr(0, q));
  }
  if (scheme == "turn" || scheme == "turns") {
    return scheme + "://" + Escape(username) + ":" + Escape(credential) + "@" + std::string(rest);
  }
  return std::nullopt;
}

}  // namespace rtc::sdp
