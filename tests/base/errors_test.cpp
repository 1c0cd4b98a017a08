/*
 * Pins down how an error value carries text, identity and a numeric code through wrapping, naming
 * a cause and joining. Text grows outwards, each wrap putting its word in front, while identity
 * belongs to the sentinel object and not to its wording. The tests share the constant ErrSample
 * and build the rest locally, so they do not depend on each other's order. The last two tests
 * cover results that hold a value or an error, and formatted text of any length.
 */
#include "base/errors.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error ErrSample = Error::Sentinel("sample");

TEST(Error, WrapBuildsChainAndKeepsIdentity) {
  Error e = ErrSample.Wrap("DuplicateOutput").Wrap("open display");
  EXPECT_EQ(e.Message(), "open display: DuplicateOutput: sample");
  EXPECT_TRUE(Is(e, ErrSample));
  EXPECT_FALSE(Is(e, Error::Sentinel("sample")));  // same text, other identity
  EXPECT_FALSE(Is(Error(), ErrSample));
  // An empty error stays empty when wrapped, so success does not turn into failure by gaining a
  // prefix.
  EXPECT_FALSE(Error().Wrap("x"));
}

TEST(Error, NewWithCauseKeepsItsTextAndTheCausesIdentity) {
  const Error sentinel = Error::Sentinel("server gone");
  const Error e = Error::New("server gone; reconnecting in 2s", sentinel.Wrap("read"));
  EXPECT_EQ(e.Message(), "server gone; reconnecting in 2s");
  EXPECT_TRUE(e.Is(sentinel));
  // An empty cause adds no identity, and the new error is still an error.
  EXPECT_FALSE(Error::New("x", Error()).Is(sentinel));
  EXPECT_EQ(Error::HResult(5).Wrap("a").Code(Error::Domain::hresult), 5);
  EXPECT_EQ(Error::New("b", Error::HResult(5)).Code(Error::Domain::hresult), 5);
}

TEST(Error, HResultTextAndCodeThroughWrapping) {
  struct Case {
    int32_t hr;
    const char* text;
  } cases[] = {{static_cast<int32_t>(0x80070005), "HRESULT 0x80070005"},
               {1, "HRESULT 0x00000001"},
               {static_cast<int32_t>(0x887A0026), "HRESULT 0x887A0026"}};
  for (const auto& c : cases) {
    Error e = Error::HResult(c.hr).Wrap("ProcessInput");
    EXPECT_EQ(e.Message(), std::string("ProcessInput: ") + c.text);
    EXPECT_EQ(e.Code(Error::Domain::hresult), c.hr);
    // A code answers only for the domain it was made in.
    EXPECT_FALSE(e.Code(Error::Domain::win32));
  }
}

TEST(Error, JoinUsesLineFeedsAndKeepsEveryIdentity) {
  Error other = Error::New("second");
  // The empty middle entry leaves no blank line: three inputs give two lines.
  Error j = Error::Join({ErrSample.Wrap("first"), Error(), other});
  EXPECT_EQ(j.Message(), "first: sample\nsecond");
  EXPECT_TRUE(Is(j.Wrap("open"), ErrSample));
  EXPECT_TRUE(Is(j, other));
  EXPECT_FALSE(Error::Join({Error(), Error()}));
}

TEST(Error, ResultAndFail) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(ErrCancelled.Wrap("wait"));
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  auto r = f(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCancelled(r.error()));
  EXPECT_EQ(Format("%s=%d", "n", 42), "n=42");
  EXPECT_EQ(Format("%s", std::string(1000, 'x').c_str()).size(), 1000u);
}

// Texts around the size formatted without a second pass come out whole.
TEST(Error, FormattedTextsOfEveryLengthAreWhole) {
  // The first format adds two characters and the second adds one, so n = 254 gives 256 and 255,
  // and n = 511 gives 513 and 512.
  for (size_t n : {0u, 1u, 254u, 255u, 256u, 257u, 511u, 512u, 513u, 5000u}) {
    SCOPED_TRACE(n);
    const std::string text(n, 'y');
    EXPECT_EQ(Format("<%s>", text.c_str()), "<" + text + ">");
    EXPECT_EQ(Errorf("%s!", text.c_str()).Message(), text + "!");
  }
}

}  // namespace
}  // namespace base
