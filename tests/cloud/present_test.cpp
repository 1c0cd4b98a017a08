/*
 * Checks the text and the small rules behind linking a computer: the code box, the link URL, the
 * browser URL filter, the retry delay and the operating system names. The box tests go through
 * boxText, which catches what printLinkCode writes to a stream, while the others compare return
 * values directly. Most are tables of inputs and expected results that print part of the row on
 * failure, so the failing case can be found. The tests share no state, and only the last one
 * depends on the machine it runs on.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "cloud/link.h"

namespace cloud {
namespace {

// Gives printLinkCode a temporary file in place of a terminal and returns its bytes. The file is
// opened in binary mode, so newlines come back exactly as written. The rewind between writing and
// reading is required by C streams and also moves back to the first byte.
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
  // 90 seconds is 1.5 minutes and is shown as 2. Without colour the box must not hold a single
  // escape byte.
  const std::string plain = boxText(false, "X", "https://kv.example", "N", 90);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(plain.find("The code expires in 2 minutes."), std::string::npos);
}

TEST(LinkCodeBox, ColourEscapes) {
  const std::string a = "\x1b[1;38;2;91;147;255m", r = "\x1b[0m";
  const std::string text = boxText(true, "ABCD", "https://w", "Desk", 600);
  // The box starts with a newline, so the search for the end of the heading begins at index 1; a
  // search from 0 would find the blank line.
  EXPECT_EQ(text.substr(0, text.find('\n', 1) + 1),
            "\n  " + a + "\u2503" + r + " \x1b[1mLink this computer to your Kestrelvane account" + r + "\n");
  EXPECT_NE(text.find("  " + a + "\u2503" + r + "   Code   " + a + "ABCD" + r + "\n"), std::string::npos);
  EXPECT_NE(text.find("   \x1b[2mThis computer will appear as \u201cDesk\u201d. The code expires in 10 minutes." + r + "\n\n"),
            std::string::npos);
}

TEST(LinkCodeBox, MinutesRoundHalvesAwayFromZero) {
  // Halves move away from zero: 90 s is 1.5 and gives 2, 150 s is 2.5 and gives 3, so this is not
  // rounding to even. The row -90 rules out adding 30 and dividing, which would give -1 instead of
  // -2.
  const std::pair<int64_t, int64_t> cases[] = {{0, 0}, {29, 0}, {30, 1}, {89, 1}, {90, 2}, {150, 3}, {600, 10}, {-90, -2}};
  for (auto [secs, mins] : cases) EXPECT_EQ(roundMinutes(std::chrono::seconds(secs)), mins) << secs;
}

TEST(LinkURL, TrimsSlashesAndEscapesTheCode) {
  EXPECT_EQ(linkURL("https://kv.example/", "AB CD"), "https://kv.example/dashboard?add=AB+CD");
  EXPECT_EQ(linkURL("https://kv.example///", "ABCD-1234"), "https://kv.example/dashboard?add=ABCD-1234");
  // Left as they are, & would start another parameter and # a fragment; escaped, all of the text
  // stays in the value of add.
  EXPECT_EQ(linkURL("http://127.0.0.1:8480", "a&b=c#d"), "http://127.0.0.1:8480/dashboard?add=a%26b%3Dc%23d");
}

TEST(OpenBrowser, OnlyHTTPAndHTTPSURLs) {
  // The scheme is matched whole and without regard to case, so HTTPS passes and httpx does not. A
  // line break refuses even an https address.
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
    // The delay is recorded before it advances, so the list starts at 1. After 16 the doubled 32
    // is cut to 30, which then stays.
    seen.push_back(d.count());
    d = nextDelay(d);
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30, 30}));
}

TEST(OSName, OsReleaseFiles) {
  const std::pair<const char*, const char*> cases[] = {
      {"NAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\nPRETTY_NAME=\"Ubuntu 24.04.1 LTS\"\n", "Ubuntu 24.04.1 LTS"},
      {"PRETTY_NAME='Fedora Linux 40 (Workstation Edition)'", "Fedora Linux 40 (Workstation Edition)"},
      {"# a comment\n\n  PRETTY_NAME=Alpine\r\n", "Alpine"},
      // Escapes inside double quotes; a PRETTY_NAME of no text falls back to NAME and VERSION_ID.
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME\"", "Say \"hi\" $HOME"},
      {"NAME=Gentoo\nVERSION_ID=2.15\nPRETTY_NAME=\"\"", "Gentoo 2.15"},
      {"NAME=\"Arch Linux\"", "Arch Linux"},
      {"ID=debian\nPRETTYNAME=x", ""},
      {"", ""},
      // One line of at most 100 bytes, never cut inside a character.
      {"PRETTY_NAME=\"A\tB\x1b[31m\"", "A B [31m"},
      {"PRETTY_NAME=\"", "\""},
  };
  for (auto [text, want] : cases) EXPECT_EQ(osReleaseName(text), want) << text;
  // 99 letters and a two-byte character make 101 bytes, one over the limit, so that character is
  // dropped whole and 99 bytes remain.
  const std::string longName = osReleaseName("PRETTY_NAME=\"" + std::string(99, 'x') + "\u00e9\u00e9\"");
  EXPECT_EQ(longName, std::string(99, 'x'));
}

TEST(OSName, WindowsVersions) {
  struct Case {
    uint32_t major, minor, build;
    bool server;
    const char* display;
    const char* want;
  };
  // Major version 10 covers both Windows 10 and 11, so the build decides: 19045 is still 10 and
  // 22000 is already 11. Server rows leave out the display text, and a display text of only a line
  // break counts as empty.
  const Case cases[] = {
      {10, 0, 22631, false, "23H2", "Windows 11 23H2 (build 22631)"},
      {10, 0, 22000, false, "21H2", "Windows 11 21H2 (build 22000)"},
      {10, 0, 19045, false, "22H2", "Windows 10 22H2 (build 19045)"},
      {10, 0, 19041, false, "2004", "Windows 10 2004 (build 19041)"},
      {10, 0, 17763, false, "", "Windows 10 (build 17763)"},
      {6, 3, 9600, false, "", "Windows 8.1 (build 9600)"},
      {6, 1, 7601, false, "", "Windows 7 (build 7601)"},
      {10, 0, 20348, true, "21H2", "Windows Server 2022 (build 20348)"},
      {10, 0, 26100, true, "24H2", "Windows Server 2025 (build 26100)"},
      {10, 0, 17763, true, "", "Windows Server 2019 (build 17763)"},
      {11, 2, 30000, false, "\n", "Windows 11.2 (build 30000)"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsName(c.major, c.minor, c.build, c.server, c.display), c.want) << c.want;
}

#ifndef _WIN32
TEST(OSName, ThisComputer) {
  // The os-release of this machine, as the agent sends it; never empty.
  const std::string name = osDescription();
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), 100u);
  std::FILE* f = std::fopen("/etc/os-release", "rb");
  if (!f) f = std::fopen("/usr/lib/os-release", "rb");
  if (f) {
    std::string text(65536, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), f));
    std::fclose(f);
    // The names are compared only if the file yields one; otherwise just the non-empty and length
    // checks above apply.
    if (!osReleaseName(text).empty()) {
      EXPECT_EQ(name, osReleaseName(text));
    }
  }
}
#endif

}  // namespace
}  // namespace cloud
