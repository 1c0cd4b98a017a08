// COM helpers: HRESULT errors, the owning pointer's reference counting, QueryInterface,
// CoCreateInstance and GUID constants.
#include "win/com.h"

#include <gtest/gtest.h>

#include "fake_com.h"

namespace win {
namespace {

TEST(HResult, TextAndCodeThroughWrapping) {
  // HRESULT is signed, so the codes with the top bit set need a cast to get past the narrowing
  // check of brace initialization.
  const std::pair<HRESULT, const char*> cases[] = {
      {static_cast<HRESULT>(0x80070005), "HRESULT 0x80070005"},
      {static_cast<HRESULT>(0x887A0026), "HRESULT 0x887A0026"},
      {1, "HRESULT 0x00000001"},
      {0, "HRESULT 0x00000000"},
  };
  for (auto [hr, text] : cases) EXPECT_EQ(HResultError(hr).Message(), text);

  // Each Wrap puts its context in front, so the last one added reads first; the code stays
  // retrievable through both layers.
  base::Error wrapped = HResultError(E_ACCESSDENIED).Wrap("DuplicateOutput").Wrap("\\\\.\\DISPLAY1");
  EXPECT_EQ(wrapped.Message(), "\\\\.\\DISPLAY1: DuplicateOutput: HRESULT 0x80070005");
  EXPECT_EQ(HResultOf(wrapped), E_ACCESSDENIED);
  EXPECT_TRUE(Equals(wrapped, E_ACCESSDENIED));
  EXPECT_FALSE(Equals(wrapped, E_FAIL));
  // An error without an HRESULT also yields S_OK, so that result alone does not mean success.
  EXPECT_EQ(HResultOf(base::Error::New("plain")), S_OK);
  EXPECT_TRUE(Failed(E_FAIL));
  EXPECT_FALSE(Failed(S_FALSE));
}

TEST(ComPtr, CountsAndReleaseOrder) {
  std::vector<std::string> log;
  fakecom::Object<IUnknown> a("a", &log), b("b", &log);
  // Fakes start at zero references and Adopt takes one over without adding its own; unmatched, a
  // later Release at zero would abort the test.
  a.Get()->AddRef();
  b.Get()->AddRef();
  {
    auto pa = ComPtr<IUnknown>::Adopt(a.Get());
    auto pb = ComPtr<IUnknown>::Adopt(b.Get());
    ComPtr<IUnknown> copy = pa;
    EXPECT_EQ(a.Refs(), 2u);
    copy.Reset();
    EXPECT_EQ(a.Refs(), 1u);
    ComPtr<IUnknown> moved = std::move(pb);
    EXPECT_FALSE(pb);
    EXPECT_EQ(b.Refs(), 1u);
    moved.Reset();  // explicit order: b before a
    pa.Reset();
    // The pointer is already empty here; a second Release would abort, as a's count is zero.
    pa.Reset();
  }
  // The fake logs only when a count reaches zero, so copy.Reset(), going from 2 to 1, left no
  // entry.
  EXPECT_EQ(log, (std::vector<std::string>{"release b", "release a"}));

  AddRef(a.Get());
  EXPECT_EQ(a.Refs(), 1u);
  Release(a.Get());
  EXPECT_EQ(a.Refs(), 0u);
  AddRef(nullptr);  // empty pointers are accepted
  Release(nullptr);
}

TEST(ComPtr, QueryInterfaceFailureIsAnHResult) {
  fakecom::Object<IUnknown> u("u");
  fakecom::Object<IUnknown> other("other");
  const IID wanted = ParseGUID("00cddea8-939b-4b83-a340-a685226666cc");
  u.Answer(wanted, other.Get());

  auto got = QueryInterface(u.Get(), wanted);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, other.Get());
  EXPECT_EQ(other.Refs(), 1u);
  Release(static_cast<IUnknown*>(*got));

  // No Answer was registered for this IID, so the fake returns E_NOINTERFACE.
  auto missing = QueryInterface(u.Get(), ParseGUID("6f15aaf2-d208-4e89-9ab4-489535d34f9c"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "HRESULT 0x80004002");
  EXPECT_EQ(QueryInterface(nullptr, wanted).error().Message(), "HRESULT 0x80004003");

  // This is the reference p adopts; p is declared after u, so its destructor releases it while u
  // still exists.
  u.Get()->AddRef();
  auto p = ComPtr<IUnknown>::Adopt(u.Get());
  auto as = p.As<IGlobalInterfaceTable>();
  ASSERT_FALSE(as);
  EXPECT_TRUE(Equals(as.error(), E_NOINTERFACE));
}

TEST(Guid, ParsedFromText) {
  EXPECT_EQ(ParseGUID("00000000-0000-0000-c000-000000000046"), __uuidof(IUnknown));
  EXPECT_EQ(ParseGUID("00000146-0000-0000-C000-000000000046"), __uuidof(IGlobalInterfaceTable));
}

TEST(CoCreate, CreatesAndReportsFailures) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  auto git = CoCreate<IGlobalInterfaceTable>(CLSID_StdGlobalInterfaceTable);
  ASSERT_TRUE(git) << git.error().Message();
  EXPECT_TRUE(*git);

  auto none = CoCreate<IUnknown>(ParseGUID("5d1f3a1e-0000-4000-8000-0000deadbeef"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "HRESULT 0x80040154");  // REGDB_E_CLASSNOTREG
  // git outlives this block of checks, so it is emptied by hand: its destructor would otherwise
  // release the interface after CoUninitialize.
  git->Reset();
  CoUninitialize();
}

}  // namespace
}  // namespace win
