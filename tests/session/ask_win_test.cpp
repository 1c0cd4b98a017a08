// The composition of the WTSSendMessageW call, through the hooks (Wine has no such function).
#include <gtest/gtest.h>

#include "session/ask.h"

namespace session {
namespace {

TEST(AskWindows, CallCompositionSessionChoiceAndAnswers) {
  struct row {
    bool processOK;
    uint32_t processSession;
    uint32_t wantSession;
    bool sendOK;
    int answer;
    bool want;
  };
  const row rows[] = {
      {true, 2, 2, true, kIDYes, true},   // the process's own session
      {true, 0, 7, true, kIDYes, true},   // session 0 (a service): the console session
      {false, 3, 7, true, 7, false},      // lookup failed: console; IDNO
      {true, 2, 2, true, 32000, false},   // IDTIMEOUT
      {true, 2, 2, false, kIDYes, false}, // the call failed
  };
  for (const auto& r : rows) {
    wtsMessage got;
    wtsHooks h;
    h.processSession = [&](uint32_t& s) {
      s = r.processSession;
      return r.processOK;
    };
    h.consoleSession = [] { return 7u; };
    h.send = [&](const wtsMessage& m, int& answer) {
      got = m;
      answer = r.answer;
      return r.sendOK;
    };
    setWTSHooks(h);
    EXPECT_EQ(askAtComputer("Kestrelvane: someone wants to connect", "Allow ü?", std::chrono::seconds(60)), r.want);
    EXPECT_EQ(got.session, r.wantSession);
    EXPECT_EQ(got.style, 0x50124u);
    EXPECT_EQ(got.timeoutSeconds, 60u);
    EXPECT_TRUE(got.wait);
    EXPECT_EQ(got.title, u"Kestrelvane: someone wants to connect");
    EXPECT_EQ(got.titleBytes, 37u * 2);
    EXPECT_EQ(got.text, u"Allow \u00fc?");
    EXPECT_EQ(got.textBytes, 8u * 2);
  }
  setWTSHooks({});
}

TEST(AskWindows, MissingFunctionCountsAsNo) {
  // The real lookup: Wine's wtsapi32 may lack WTSSendMessageW or fail it; either way No.
  setWTSHooks({});
  EXPECT_FALSE(askAtComputer("t", "x", std::chrono::seconds(1)));
}

}  // namespace
}  // namespace session
