// The playout-delay header extension: found by its URI once registered, and what it writes.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "rtc/gstreamer.h"
#include "rtc/playout_delay.h"

namespace {

TEST(PlayoutDelay, Bytes) {
  struct Case {
    int min_ms, max_ms;
    std::array<uint8_t, 3> want;
  } cases[] = {
      {0, 0, {0, 0, 0}},
      {100, 200, {0x00, 0xa0, 0x14}},          // 10 and 20 units
      {40950, 40950, {0xff, 0xff, 0xff}},      // the largest
      {99999, -5, {0xff, 0xf0, 0x00}},         // clamped
      {15, 29, {0x00, 0x10, 0x02}},            // whole 10 ms units, rounded down
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 3> got{};
    rtc::PlayoutDelayBytes(got.data(), c.min_ms, c.max_ms);
    EXPECT_EQ(got, c.want) << c.min_ms << " " << c.max_ms;
  }
}

TEST(PlayoutDelay, RegisteredExtensionWritesNoDelay) {
  rtc::InitGstreamer();
  GstRTPHeaderExtension* ext = rtc::NewPlayoutDelay();
  ASSERT_NE(ext, nullptr);
  EXPECT_STREQ(gst_rtp_header_extension_get_uri(ext), rtc::kPlayoutDelayUri);
  gst_rtp_header_extension_set_id(ext, 5);
  EXPECT_EQ(gst_rtp_header_extension_get_id(ext), 5u);
  GstBuffer* in = gst_buffer_new();
  EXPECT_EQ(gst_rtp_header_extension_get_max_size(ext, in), 3u);
  EXPECT_TRUE(gst_rtp_header_extension_get_supported_flags(ext) & GST_RTP_HEADER_EXTENSION_ONE_BYTE);

  std::array<uint8_t, 8> data;
  data.fill(0xee);
  GstBuffer* out = gst_buffer_new();
  EXPECT_EQ(gst_rtp_header_extension_write(ext, in, GST_RTP_HEADER_EXTENSION_ONE_BYTE, out, data.data(), data.size()),
            3);
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(data[1], 0);
  EXPECT_EQ(data[2], 0);
  EXPECT_EQ(data[3], 0xee);  // nothing beyond its three bytes
  // Lip sync switches the next packet's range to "up to 10 s", and back.
  rtc::SetLipSync(ext, true);
  ASSERT_EQ(gst_rtp_header_extension_write(ext, in, GST_RTP_HEADER_EXTENSION_ONE_BYTE, out, data.data(), 3), 3);
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 3), (std::vector<uint8_t>{0x00, 0x03, 0xe8}));
  rtc::SetLipSync(ext, false);
  ASSERT_EQ(gst_rtp_header_extension_write(ext, in, GST_RTP_HEADER_EXTENSION_ONE_BYTE, out, data.data(), 3), 3);
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 3), (std::vector<uint8_t>{0, 0, 0}));
  rtc::SetLipSync(nullptr, true);  // no element: nothing happens
  // Too little room: nothing is written.
  EXPECT_LT(gst_rtp_header_extension_write(ext, in, GST_RTP_HEADER_EXTENSION_ONE_BYTE, out, data.data() + 4, 2), 0);
  EXPECT_EQ(data[4], 0xee);
  gst_buffer_unref(out);
  gst_buffer_unref(in);
  gst_object_unref(ext);
}

}  // namespace
