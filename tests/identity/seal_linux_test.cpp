/*
 * Checks the sealing that ties a key to one computer and, in the user scope, to one user. The
 * first tests pass the machine ID and user ID in by hand, which lets them play another computer or
 * user. The last one goes through protect and unprotect, which find both values themselves.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "identity/seal.h"

namespace identity {
namespace {

const std::string kHere = "3d1219c7c4c5404aaa1f6d2a48adfda4";
const std::string kThere = "0f6a2b9e51d94c7e8a3b1c2d4e5f6a7b";

TEST(Seal, OpensOnlyOnTheSameComputerForTheSameScope) {
  const Bytes seed(32, 0x5a);
  auto user = seal(seed, {false, kHere, 1000});
  auto machine = seal(seed, {true, kHere, 1000});
  ASSERT_TRUE(user && machine);
  // The ciphertext is as long as the 32-byte seed; header, nonce and tag are the whole overhead.
  EXPECT_EQ(user->size(), kSealHeader + kSealNonce + 32 + kSealTag);
  // Byte 3 of the header holds the scope: 0 for user, 1 for machine.
  EXPECT_EQ((*user)[3], 0);
  EXPECT_EQ((*machine)[3], 1);

  struct Case {
    const char* what;
    const Bytes* blob;
    std::string machineID;
    uint32_t uid;
    bool opens;
  };
  // The machine blob was sealed with user ID 1000 and still opens with 0, so that ID plays no part
  // in the machine scope.
  const Case cases[] = {
      {"user, same user", &*user, kHere, 1000, true},
      {"user, other user", &*user, kHere, 1001, false},
      {"user, other computer", &*user, kThere, 1000, false},
      {"machine, any user", &*machine, kHere, 0, true},
      {"machine, other computer", &*machine, kThere, 1000, false},
  };
  for (const auto& c : cases) {
    auto out = unseal(*c.blob, c.machineID, c.uid);
    EXPECT_EQ(bool(out), c.opens) << c.what;
    if (out) {
      EXPECT_EQ(*out, seed) << c.what;
    }
  }
  // Two seals of the same bytes differ (fresh nonce).
  auto again = seal(seed, {false, kHere, 1000});
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *user);
}

TEST(Seal, DamagedBlobs) {
  auto blob = seal(Bytes(32, 1), {false, kHere, 7});
  ASSERT_TRUE(blob);
  struct Case {
    const char* what;
    Bytes blob;
    const char* error;
  };
  // Works on a copy, so each case differs from the good blob in a single byte.
  auto flip = [&](size_t i) {
    Bytes b = *blob;
    b[i] ^= 1;
    return b;
  };
  // The version byte is 1, so flipping its lowest bit gives the 0 in the message. The flipped
  // scope byte now says machine, which is why that error does not mention another user. The cut
  // blob is long enough to pass the length check and fails later, on opening.
  const Case cases[] = {
      {"empty", {}, "the sealed key is too short"},
      {"too short", Bytes(blob->begin(), blob->begin() + 31), "the sealed key is too short"},
      {"not ours", flip(0), "the key is not sealed by this program"},
      {"version", flip(2), "unknown seal version 0"},
      // The scope byte is authenticated: turning a user blob into a machine blob does not open it.
      {"scope", flip(3), "the key was sealed on another computer, or it is damaged"},
      {"nonce", flip(kSealHeader), "the key was sealed for another user or on another computer, or it is damaged"},
      {"ciphertext", flip(kSealHeader + kSealNonce + 3), "the key was sealed for another user or on another computer, or it is damaged"},
      {"tag", flip(blob->size() - 1), "the key was sealed for another user or on another computer, or it is damaged"},
      {"cut", Bytes(blob->begin(), blob->end() - 1), "the key was sealed for another user or on another computer, or it is damaged"},
  };
  for (const auto& c : cases) {
    auto out = unseal(c.blob, kHere, 7);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().Message(), c.error) << c.what;
  }
  EXPECT_FALSE(seal(Bytes(32, 1), {false, "", 7}));
}

TEST(Seal, ProtectUsesThisComputerAndUser) {
  auto id = machineID();
  ASSERT_TRUE(id) << id.error().Message();
  auto blob = protect(Bytes(32, 9), false);
  ASSERT_TRUE(blob);
  EXPECT_TRUE(unseal(*blob, *id, geteuid()));
  // The next user ID must fail, which shows that protect sealed for the effective user of this
  // process.
  EXPECT_FALSE(unseal(*blob, *id, geteuid() + 1));
  auto back = unprotect(*blob);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Bytes(32, 9));
}

}  // namespace
}  // namespace identity
