/*
 * Draws a synthetic I420 picture into one reused buffer, encodes it with OpenH264 and returns the
 * bytes as one access unit. The constructor either leaves a ready encoder or a null one, and with
 * null every later picture comes back empty. The picture counter drives both the motion and the
 * timestamps.
 */
#include "h264_source.h"

#include <wels/codec_api.h>

#include <cstring>

namespace rtctest {

H264Source::H264Source(int width, int height, int fps)
    : width_(width), height_(height), fps_(fps), yuv_(static_cast<size_t>(width * height * 3 / 2)) {
  if (WelsCreateSVCEncoder(&enc_) != 0 || enc_ == nullptr) {
    enc_ = nullptr;
    return;
  }
  SEncParamBase p;
  std::memset(&p, 0, sizeof p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.iTargetBitrate = 600000;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(fps);
  if (enc_->Initialize(&p) != 0) {
    WelsDestroySVCEncoder(enc_);
    enc_ = nullptr;
  }
}

H264Source::~H264Source() {
  if (enc_) {
    enc_->Uninitialize();
    WelsDestroySVCEncoder(enc_);
  }
}

std::vector<uint8_t> H264Source::Next(bool key) {
  std::vector<uint8_t> out;
  if (!enc_) return out;
  // Moving vertical bars in luma, flat chroma.
  int shift = static_cast<int>(frame_ * 4);
  for (int y = 0; y < height_; y++) {
    // Bars are 32 pixels wide and move 4 pixels a picture, so after 8 pictures light and dark have
    // swapped.
    for (int x = 0; x < width_; x++) yuv_[static_cast<size_t>(y * width_ + x)] = (((x + shift) / 32) % 2) ? 200 : 40;
  }
  std::memset(yuv_.data() + width_ * height_, 128, static_cast<size_t>(width_ * height_ / 2));
  SSourcePicture pic;
  std::memset(&pic, 0, sizeof pic);
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = width_;
  pic.iPicHeight = height_;
  pic.iStride[0] = width_;
  pic.iStride[1] = pic.iStride[2] = width_ / 2;
  pic.pData[0] = yuv_.data();
  pic.pData[1] = yuv_.data() + width_ * height_;
  pic.pData[2] = pic.pData[1] + width_ * height_ / 4;
  // Milliseconds, rounded down: at 30 fps picture 1 gets 33 and picture 30 gets 1000.
  pic.uiTimeStamp = frame_ * 1000 / fps_;
  frame_++;
  if (key) enc_->ForceIntraFrame(true);
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  // The counter has already advanced, so a skipped picture still uses up its time slot.
  if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess || info.eFrameType == videoFrameTypeSkip) return out;
  for (int i = 0; i < info.iLayerNum; i++) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    size_t size = 0;
    for (int n = 0; n < layer.iNalCount; n++) size += static_cast<size_t>(layer.pNalLengthInByte[n]);
    out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  return out;
}

bool H264Source::IsKey(const std::vector<uint8_t>& au) {
  // Matching three bytes also finds four-byte start codes; 0x65 & 0x1F is 5, an IDR slice.
  for (size_t i = 0; i + 3 < au.size(); i++) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
  }
  return false;
}

}  // namespace rtctest
