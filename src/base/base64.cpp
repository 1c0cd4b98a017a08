/*
 * Encodes bytes as Base64 text in two alphabets and decodes the standard one. Both encoders share
 * one routine, told apart by alphabet and padding. The decoder works in groups of four characters
 * and returns an error instead of partial output as soon as a group doesn't fit.
 */
#include "base/base64.h"

namespace base {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const uint8_t> in, const char* alphabet, bool pad) {
  const uint8_t* data = in.data();
  const size_t size = in.size();
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes: 77, 97, 110 give 19, 22, 5, 46, which
    // is "TWFu". The top index needs no mask since nothing lies above it.
    const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = size - i;
  // One byte left over fills two characters, the low four bits being zero: 77 gives "TQ", or
  // "TQ==" padded.
  if (rest == 1) {
    const uint32_t v = uint32_t(data[i]) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Returns -1 for anything outside the standard alphabet, including '=' and the URL-safe '-' and
// '_'.
int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64(std::span<const uint8_t> data) { return encode(data, kStd, true); }
std::string Base64URL(std::span<const uint8_t> data) { return encode(data, kURL, false); }

Result<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  // Empty text passes this check and decodes to no bytes.
  if (text.size() % 4 != 0) return Fail("illegal base64 data: length is not a multiple of 4");
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; k++) {
      const char c = text[i + k];
      // Padding counts only in the third and fourth place of the last group; elsewhere '=' reaches
      // value() and fails.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        pads++;
        continue;
      }
      // Once a pad was seen, any other character is an error, so "TQ=x" fails at byte 3.
      v[k] = pads ? -1 : value(c);
      if (v[k] < 0) return Fail(Format("illegal base64 data at input byte %d", int(i + k)));
    }
    if (pads == 1 && text[i + 2] == '=') return Fail(Format("illegal base64 data at input byte %d", int(i + 2)));
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(uint8_t(n >> 16));
    // Each pad takes one byte off the group: "TWE=" yields two, "TQ==" one.
    if (pads < 2) out.push_back(uint8_t(n >> 8));
    if (pads < 1) out.push_back(uint8_t(n));
  }
  return out;
}

}  // namespace base
