#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/text.h"
#include "rtc/h264_profile.h"
#include "rtc/rtc.h"
#include "rtc/sdp.h"
#include "paths.h"

namespace {

std::string ReadFile(const std::string& name) {
  std::ifstream f(testsupport::SourcePath("tests/rtc/testdata/" + std::string(name)), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A video section with the given H.264 formats, each "pt;fmtp parameters".
std::string Offer(std::initializer_list<std::pair<int, const char*>> formats) {
  std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF";
  for (auto& f : formats) s += " " + std::to_string(f.first);
  s += "\r\na=mid:0\r\n";
  for (auto& f : formats) {
    s += "a=rtpmap:" + std::to_string(f.first) + " H264/90000\r\n";
    s += "a=fmtp:" + std::to_string(f.first) + " " + f.second + "\r\n";
  }
  return s;
}

TEST(ChooseH264, PicksPacketizationMode1AndTheWantedProfile) {
  struct Case {
    const char* name;
    std::string offer;
    bool high;
    int pt;  // 0: no usable format
    const char* profile;
  } cases[] = {
      {"exact baseline among others",
       Offer({{102, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"},
              {104, "packetization-mode=0;profile-level-id=42e01f"},
              {108, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"}}),
       false, 108, "42e01f"},
      {"high wanted and offered",
       Offer({{108, "packetization-mode=1;profile-level-id=42e01f"}, {112, "packetization-mode=1;profile-level-id=640c1f"}}),
       true, 112, "640c1f"},
      {"high wanted, not offered: baseline",
       Offer({{108, "packetization-mode=1;profile-level-id=42e01f"}, {116, "packetization-mode=1;profile-level-id=4d001f"}}),
       false, 108, "42e01f"},
      {"high wanted, not offered, same answer", Offer({{108, "packetization-mode=1;profile-level-id=42e01f"}}), true,
       108, "42e01f"},
      {"only mode 0", Offer({{104, "packetization-mode=0;profile-level-id=42e01f"}}), false, 0, ""},
      {"plain baseline as the last resort", Offer({{102, "packetization-mode=1;profile-level-id=42001f"}}), false, 102,
       "42001f"},
      {"other level of constrained baseline", Offer({{120, "packetization-mode=1;profile-level-id=42E034"}}), false,
       120, "42e034"},
      {"upper case and blanks",
       Offer({{125, " Profile-Level-Id=640C1F ; Packetization-Mode=1 "}}), true, 125, "640c1f"},
      {"no H.264 at all", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rtc::sdp::ChooseH264(c.offer, c.high);
    if (c.pt == 0) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->payloadType, c.pt);
    EXPECT_EQ(got->profile, c.profile);
  }
}

TEST(ChooseH264, ProfileLevelIdMustBeSixHexDigits) {
  // Such an id used to be chosen and handed to the stack's caps parser: a GLib critical and an
  // answer without the format's parameters.
  struct Case {
    const char* name;
    std::string offer;
    bool high;
    int pt;  // 0: no usable format
    const char* profile;
  } cases[] = {
      {"not hex", Offer({{102, "packetization-mode=1;profile-level-id=42e0zz"}}), false, 0, ""},
      {"a blank inside", Offer({{102, "packetization-mode=1;profile-level-id=42e0 f"}}), false, 0, ""},
      {"caps syntax inside", Offer({{102, "packetization-mode=1;profile-level-id=42e0,f"}}), false, 0, ""},
      {"five digits", Offer({{102, "packetization-mode=1;profile-level-id=42e01"}}), false, 0, ""},
      {"seven digits", Offer({{102, "packetization-mode=1;profile-level-id=42e01f0"}}), false, 0, ""},
      {"sign", Offer({{102, "packetization-mode=1;profile-level-id=-42e01"}}), false, 0, ""},
      {"high, not hex", Offer({{112, "packetization-mode=1;profile-level-id=640cxx"}}), true, 0, ""},
      {"invalid next to plain baseline",
       Offer({{102, "packetization-mode=1;profile-level-id=42e0 f"}, {104, "packetization-mode=1;profile-level-id=42001f"}}),
       false, 104, "42001f"},
      {"invalid high next to valid baseline",
       Offer({{112, "packetization-mode=1;profile-level-id=640c+f"}, {108, "packetization-mode=1;profile-level-id=42e01f"}}),
       true, 108, "42e01f"},
      {"valid level next to an invalid one",
       Offer({{102, "packetization-mode=1;profile-level-id=42e0zz"}, {120, "packetization-mode=1;profile-level-id=42e034"}}),
       false, 120, "42e034"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rtc::sdp::ChooseH264(c.offer, c.high);
    if (c.pt == 0) {
      ASSERT_FALSE(got.has_value()) << got->profile;
      EXPECT_NE(got.error().Message().find("is not 6 hex digits"), std::string::npos) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->payloadType, c.pt);
    EXPECT_EQ(got->profile, c.profile);
  }
  // The id in the error is quoted and cut.
  auto long_id = rtc::sdp::ChooseH264(
      Offer({{102, "packetization-mode=1;profile-level-id=42e0\"\x01" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}}), false);
  ASSERT_FALSE(long_id.has_value());
  EXPECT_EQ(long_id.error().Message(),
            "the offer has no usable H.264 format (packetization-mode=1): profile-level-id "
            "\"42e0\\\"\\x01aaaaaaaaaa...\" is not 6 hex digits");
}

TEST(H264Profile, ParseAndCaps) {
  struct Case {
    const char* plid;
    bool valid;
    const char* caps;  // CapsProfileLevel
  } cases[] = {
      {"42e01f", true, ",profile=constrained-baseline,level=(string)3.1"},
      {"42E01F", true, ",profile=constrained-baseline,level=(string)3.1"},
      {"42001f", true, ",profile=baseline,level=(string)3.1"},
      {"42c034", true, ",profile=constrained-baseline,level=(string)5.2"},
      {"42f00b", true, ",profile=constrained-baseline,level=(string)1b"},
      {"42000b", true, ",profile=baseline,level=(string)1.1"},
      {"4d0028", true, ",profile=main,level=(string)4"},
      {"58000a", true, ",profile=extended,level=(string)1"},
      {"640c1f", true, ",profile=constrained-high,level=(string)3.1"},
      {"640032", true, ",profile=high,level=(string)5"},
      {"f4001f", true, ""},  // a profile without a caps name
      {"", false, ""},
      {"42e01", false, ""},
      {"42e01f0", false, ""},
      {"42e0zz", false, ""},
      {"42e0 f", false, ""},
      {" 42e01", false, ""},
      {"0x42e0", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plid);
    auto pl = rtc::sdp::ParseProfileLevelId(c.plid);
    EXPECT_EQ(pl.has_value(), c.valid);
    EXPECT_EQ(rtc::sdp::CapsProfileLevel(c.plid), c.caps);
    EXPECT_EQ(rtc::sdp::H264StreamCaps(c.plid), std::string("video/x-h264,stream-format=byte-stream,alignment=au") + c.caps);
    auto rtp = rtc::sdp::H264RtpCaps(108, c.plid);
    if (c.valid) {
      EXPECT_NE(rtp.find(",payload=108,"), std::string::npos) << rtp;
      EXPECT_NE(rtp.find("packetization-mode=(string)1,"), std::string::npos) << rtp;
      EXPECT_TRUE(rtp.ends_with(",profile-level-id=(string)" + base::LowerASCII(c.plid))) << rtp;
    } else {
      EXPECT_EQ(rtp, "");
    }
  }
  auto pl = rtc::sdp::ParseProfileLevelId("640c1f");
  ASSERT_TRUE(pl.has_value());
  EXPECT_EQ(pl->profileIdc, 0x64);
  EXPECT_EQ(pl->constraints, 0x0c);
  EXPECT_EQ(pl->levelIdc, 0x1f);
}

TEST(ChooseH264, ChromiumOffer) {
  auto offer = ReadFile("chromium_offer.sdp");
  ASSERT_FALSE(offer.empty());
  auto got = rtc::sdp::ChooseH264(offer, true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payloadType, 108);
  EXPECT_EQ(got->profile, "42e01f");
  EXPECT_EQ(got->playoutDelayId, 5);
  EXPECT_FALSE(rtc::sdp::OfferSupportsHigh(offer));
}

TEST(VideoExtmapId, OnlyTheVideoSectionsOneByteIds) {
  const std::string uri = rtc::sdp::kPlayoutDelayUri;
  struct Case {
    const char* name;
    std::string sdp;
    int want;
  } cases[] = {
      {"plain", "m=video 9 X 96\r\na=extmap:5 " + uri + "\r\n", 5},
      {"with a direction", "m=video 9 X 96\r\na=extmap:7/sendrecv " + uri + "\r\n", 7},
      {"with attributes", "m=video 9 X 96\r\na=extmap:3 " + uri + " x=1\r\n", 3},
      {"audio section only", "m=audio 9 X 111\r\na=extmap:5 " + uri + "\r\nm=video 9 X 96\r\n", 0},
      {"after an audio section", "m=audio 9 X 111\r\nm=video 9 X 96\r\na=extmap:2 " + uri + "\r\n", 2},
      {"session level", "a=extmap:5 " + uri + "\r\nm=video 9 X 96\r\n", 0},
      {"another uri", "m=video 9 X 96\r\na=extmap:5 " + uri + "x\r\n", 0},
      {"two-byte id", "m=video 9 X 96\r\na=extmap:15 " + uri + "\r\n", 0},
      {"id zero", "m=video 9 X 96\r\na=extmap:0 " + uri + "\r\n", 0},
      {"not a number", "m=video 9 X 96\r\na=extmap:x " + uri + "\r\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(rtc::sdp::VideoExtmapId(c.sdp, uri), c.want) << c.name;
}

TEST(OfferSupportsHigh, Lines) {
  struct Case {
    const char* sdp;
    bool want;
  } cases[] = {
      {"a=fmtp:112 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f\r\n", true},
      {"  A=FMTP:112 PROFILE-LEVEL-ID=640C1F;PACKETIZATION-MODE=1  \n", true},
      {"a=fmtp:112 profile-level-id=640c1f;packetization-mode=0\r\n", false},
      {"a=fmtp:108 profile-level-id=42e01f;packetization-mode=1\r\n", false},
      // Both on the same format line, not spread over two.
      {"a=fmtp:1 profile-level-id=640c1f\r\na=fmtp:2 packetization-mode=1\r\n", false},
      {"x a=fmtp:112 profile-level-id=640c1f;packetization-mode=1\r\n", false},
      // Only a valid profile-level-id counts, as in ChooseH264.
      {"a=fmtp:112 profile-level-id=640c1fff;packetization-mode=1\r\n", false},
      {"a=fmtp:112 profile-level-id=640cxx;packetization-mode=1\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rtc::sdp::OfferSupportsHigh(c.sdp), c.want) << c.sdp;
}

TEST(SdpLookup, MidAndUfragByMediaLine) {
  const char* sdp =
      "v=0\r\na=ice-ufrag:sess\r\nm=video 9 X 96\r\na=mid:video0\r\na=ice-ufrag:vid\r\n"
      "m=application 9 X webrtc-datachannel\r\na=mid:data1\r\n";
  EXPECT_EQ(rtc::sdp::MidOf(sdp, 0), "video0");
  EXPECT_EQ(rtc::sdp::MidOf(sdp, 1), "data1");
  EXPECT_EQ(rtc::sdp::MidOf(sdp, 2), "");
  EXPECT_EQ(rtc::sdp::UfragOf(sdp, 0), "vid");
  EXPECT_EQ(rtc::sdp::UfragOf(sdp, 1), "sess");
}

TEST(StackIceUrl, Forms) {
  struct Case {
    const char* url;
    const char* user;
    const char* pass;
    const char* want;  // nullptr: not used
  } cases[] = {
      {"stun:stun.example.org:3478", "", "", "stun://stun.example.org:3478"},
      {"stun:stun.example.org", "u", "p", "stun://stun.example.org"},
      {"turn:turn.example.org:3478?transport=udp", "1700000000:viewer", "a/b+c=",
       "turn://1700000000%3Aviewer:a%2Fb%2Bc%3D@turn.example.org:3478?transport=udp"},
      {"turns:turn.example.org:443?transport=tcp", "u", "p@ss", "turns://u:p%40ss@turn.example.org:443?transport=tcp"},
      {"TURN:host:3478", "u", "p", "turn://u:p@host:3478"},
      {"http://example.org", "", "", nullptr},
      {"stun:", "", "", nullptr},
      {"garbage", "", "", nullptr},
  };
  for (const auto& c : cases) {
    auto got = rtc::sdp::StackIceUrl(c.url, c.user, c.pass);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.url;
    } else {
      ASSERT_TRUE(got.has_value()) << c.url;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(StateName, All) {
  EXPECT_EQ(rtc::StateName(rtc::State::New), "new");
  EXPECT_EQ(rtc::StateName(rtc::State::Connecting), "connecting");
  EXPECT_EQ(rtc::StateName(rtc::State::Connected), "connected");
  EXPECT_EQ(rtc::StateName(rtc::State::Disconnected), "disconnected");
  EXPECT_EQ(rtc::StateName(rtc::State::Failed), "failed");
  EXPECT_EQ(rtc::StateName(rtc::State::Closed), "closed");
}

}  // namespace

namespace {

TEST(ChooseOpus, TheFirstAudioSectionThatWantsToReceive) {
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n";
  struct Case {
    std::string audio;
    int pt;
  } cases[] = {
      {"m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\na=recvonly\r\na=rtpmap:111 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\n", 111},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 109\r\na=sendrecv\r\na=rtpmap:109 OPUS/48000/2\r\n", 109},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=inactive\r\na=rtpmap:111 opus/48000/2\r\n", 0},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=sendonly\r\na=rtpmap:111 opus/48000/2\r\n", 0},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=recvonly\r\na=rtpmap:0 PCMU/8000\r\n", 0},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 11\r\na=recvonly\r\na=rtpmap:11 opus/48000/2\r\n", 0},  // not dynamic
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(rtc::sdp::ChooseOpus(head + c.audio).payloadType, c.pt) << c.audio;
  // Opus in the video section is not sound.
  EXPECT_EQ(rtc::sdp::ChooseOpus("v=0\r\nm=video 9 X 111\r\na=rtpmap:111 opus/48000/2\r\n").payloadType, 0);
  EXPECT_NE(rtc::sdp::OpusRtpCaps(111).find("payload=(int)111"), std::string::npos);
  EXPECT_NE(rtc::sdp::OpusRtpCaps(111).find("useinbandfec=(string)1"), std::string::npos);
}

}  // namespace
