#include <gtest/gtest.h>

#include <cstdio>

#include "cloud/link.h"

namespace cloud {
namespace {

std::string boxText(bool color, const std::string& code, const std::string& web, const std::string& name, int64_t secs) {
  std::FILE* f = std::tmpfile();
  printLinkCode(f, color, code, web, name, std::chrono::seconds(secs));
  std::rewind(f);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(LinkCodeBox, PlainTextByteForByte) {
  EXPECT_EQ(boxText(false, "ABCD-EFGH", "https://kv.example/", "Desk", 600),
            "\n  \u2503 Link this computer to your Kestrelvane account\n"
            "  \u2503\n"
            "  \u2503   Code   ABCD-EFGH\n"
            "  \u2503\n"
            "  \u2503   1. Open https://kv.example/dashboard\n"
            "  \u2503   2. Choose \u201cAdd device\u201d and enter the code\n"
            "  \u2503   This computer will appear as \u201cDesk\u201d. The code expires in 10 minutes.\n\n");
  const std::string plain = boxText(false, "X", "https://kv.example", "N", 90);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(plain.find("The code expires in 2 minutes."), std::string::npos);
}

TEST(LinkCodeBox, ColourEscapes) {
  const std::string a = "\x1b[1;38;2;91;147;255m", r = "\x1b[0m";
  const std::string text = boxText(true, "ABCD", "https://w", "Desk", 600);
  EXPECT_EQ(text.substr(0, text.find('\n', 1) + 1),
            "\n  " + a + "\u2503" + r + " \x1b[1mLink this computer to your Kestrelvane account" + r + "\n");
  EXPECT_NE(text.find("  " + a + "\u2503" + r + "   Code   " + a + "ABCD" + r + "\n"), std::string::npos);
  EXPECT_NE(text.find("   \x1b[2mThis computer will appear as \u201cDesk\u201d. The code expires in 10 minutes." + r + "\n\n"),
            std::string::npos);
}

TEST(LinkCodeBox, MinutesRoundHalvesAwayFromZero) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 0}, {29, 0}, {30, 1}, {89, 1}, {90, 2}, {150, 3}, {600, 10}, {-90, -2}};
  for (auto [secs, mins] : cases) EXPECT_EQ(roundMinutes(std::chrono::seconds(secs)), mins) << secs;
}

TEST(LinkURL, TrimsSlashesAndEscapesTheCode) {
  EXPECT_EQ(linkURL("https://kv.example/", "AB CD"), "https://kv.example/dashboard?add=AB+CD");
  EXPECT_EQ(linkURL("https://kv.example///", "ABCD-1234"), "https://kv.example/dashboard?add=ABCD-1234");
  EXPECT_EQ(linkURL("http://127.0.0.1:8480", "a&b=c#d"), "http://127.0.0.1:8480/dashboard?add=a%26b%3Dc%23d");
}

TEST(OpenBrowser, OnlyHTTPAndHTTPSURLs) {
  const std::pair<const char*, bool> cases[] = {
      {"https://kv.example/dashboard?add=AB", true}, {"http://127.0.0.1:8480/dashboard", true}, {"HTTPS://X", true},
      {"file:///etc/passwd", false}, {"javascript:alert(1)", false}, {"ms-settings:", false}, {"", false},
      {"/dashboard", false}, {"https://x/\n--flag", false}, {"httpx://x", false},
  };
  for (auto [url, ok] : cases) EXPECT_EQ(browsableURL(url), ok) << url;
}

TEST(Register, BackOffDoublesUpToThirtySeconds) {
  std::vector<int64_t> seen;
  std::chrono::seconds d(1);
  for (int i = 0; i < 8; i++) {
    seen.push_back(d.count());
    d = nextDelay(d);
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30, 30}));
}

}  // namespace
}  // namespace cloud
