// DPAPI under Wine (and on Windows).
#include <gtest/gtest.h>
#include <windows.h>
#include <dpapi.h>

#include <algorithm>

#include <cstring>

#include "identity/identity.h"

namespace identity {
namespace {

// The flags word of a DPAPI blob: version (4), provider (16), master-key version (4),
// master key (16), then the flags.
uint32_t blobFlags(const Bytes& b) {
  uint32_t f = 0;
  // The fields before the flags take 4 + 16 + 4 + 16 = 40 bytes, so 44 are needed to read them. A
  // shorter blob gives 0.
  if (b.size() >= 44) std::memcpy(&f, b.data() + 40, 4);
  return f;
}

bool underWine() {
  // ntdll is loaded in every Windows process, so the handle needs no load or release. Wine's own
  // ntdll exports this extra function.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(DPAPI, RoundTripsInBothScopes) {
  const Bytes seed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  for (bool machine : {false, true}) {
    auto blob = protect(seed, machine);
    ASSERT_TRUE(blob) << blob.error().Message();
    EXPECT_GT(blob->size(), seed.size());
    EXPECT_EQ(std::search(blob->begin(), blob->end(), seed.begin(), seed.end()), blob->end()) << "seed in the clear";
    // Wine writes no scope into its blobs (its flags word is always 0); Windows does.
    if (!underWine()) {
      EXPECT_EQ((blobFlags(*blob) & CRYPTPROTECT_LOCAL_MACHINE) != 0, machine);
    }
    // unprotect is not told the scope, so blobs of both kinds must open without it.
    auto back = unprotect(*blob);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, seed);
  }
  // Protecting nothing is valid and gives a real blob, unlike the empty blob that unprotect
  // refuses in DamagedBlobsFail.
  auto empty = protect({}, false);
  ASSERT_TRUE(empty) << empty.error().Message();
  auto back = unprotect(*empty);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST(DPAPI, EntropyIsPartOfTheProtection) {
  auto blob = protect(Bytes(32, 0x11), false);
  ASSERT_TRUE(blob);
  // The structure points into blob without copying, so blob has to outlive the call.
  DATA_BLOB in{DWORD(blob->size()), blob->data()};
  DATA_BLOB out{};
  // Without the entropy text the blob does not open.
  EXPECT_FALSE(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  // Windows allocates the output and leaves freeing it to the caller. There is some only if the
  // call opened the blob after all.
  if (out.pbData) LocalFree(out.pbData);
}

TEST(DPAPI, DamagedBlobsFail) {
  auto blob = protect(Bytes(32, 0x22), false);
  ASSERT_TRUE(blob);
  Bytes tampered = *blob;
  tampered[tampered.size() - 30] ^= 0x01;
  const Bytes cut(blob->begin(), blob->begin() + blob->size() / 2);
  for (const Bytes* b : std::initializer_list<const Bytes*>{&tampered, &cut}) {
    auto r = unprotect(*b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind("CryptUnprotectData: ", 0), 0u) << r.error().Message();
  }
  EXPECT_FALSE(unprotect(Bytes{}));
  // Plain bytes that were never protected must fail, not come back unchanged.
  EXPECT_FALSE(unprotect(Bytes(32, 0x22)));
}


TEST(DPAPI, UserStoreIsBelowAppData) {
  auto s = UserStore();
  ASSERT_TRUE(s) << s.error().Message();
  const std::string want = "\\Kestrelvane\\device.json";
  // Keeps the unsigned subtraction below from wrapping when the path is shorter than the expected
  // ending.
  ASSERT_GT(s->Path().size(), want.size());
  EXPECT_EQ(s->Path().substr(s->Path().size() - want.size()), want);
}

}  // namespace
}  // namespace identity
