/*
 * Checks Ed25519 keys and signatures first, then the store that keeps an identity on disk. The
 * store tests save an identity, load it back and also look at the raw file, so both the round trip
 * and the written form are held fixed. Each of them works in its own TempDir, away from the user's
 * real identity.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/errors.h"
#include "identity/identity.h"
#include "tempdir.h"

namespace identity {
namespace {

// ASSERT_TRUE needs a void function, so a failed key generation is recorded with EXPECT_TRUE, and
// value_or keeps the return from reading a missing key.
Identity newIdentity(const std::string& server = "https://api.example", const std::string& device = "dev-1") {
  auto key = GenerateKey();
  EXPECT_TRUE(key) << key.error().Message();
  return Identity{server, device, key.value_or(PrivateKey{})};
}

TEST(Ed25519, RFC8032TestVector1) {
  // RFC 8032 section 7.1, test 1 (empty message).
  const uint8_t seed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
                            0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  const uint8_t pub[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
                           0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
  auto key = KeyFromSeed(seed, sizeof seed);
  ASSERT_TRUE(key);
  // The public half of a key starts at byte 32, so it can be compared without signing anything.
  EXPECT_TRUE(std::equal(pub, pub + 32, key->begin() + 32));
  Identity id{"s", "d", *key};
  auto sig = id.Sign("");
  ASSERT_TRUE(sig);
  std::string hex;
  for (uint8_t b : *sig) hex += base::Format("%02x", b);
  EXPECT_EQ(hex,
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
            "655141438e7a100b");
  EXPECT_FALSE(KeyFromSeed(seed, 31));
}

TEST(Ed25519, SignIsDeterministicAndVerifies) {
  const Identity id = newIdentity();
  auto a = id.Sign("nonce-123");
  auto b = id.Sign("nonce-123");
  ASSERT_TRUE(a && b);
  // Ed25519 derives its per-signature nonce from the key and the message, not from a random
  // source, so equal input gives equal bytes.
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(Verify(id.Public(), "nonce-123", *a));
  EXPECT_FALSE(Verify(id.Public(), "nonce-124", *a));
  EXPECT_NE(newIdentity().Key, id.Key);
}

TEST(Store, SaveLoadRoundTripAndFileBytes) {
  TempDir dir;
  for (bool machine : {false, true}) {
    // The folders m and u/sub do not exist yet, so Save has to create them.
    const Store store(dir.file(machine ? "m/device.json" : "u/sub/device.json"), machine);
    const Identity id = newIdentity("http://127.0.0.1:8480", "d-42");
    ASSERT_TRUE(store.Save(id)) << machine;
    auto back = store.Load();
    ASSERT_TRUE(back) << back.error().Message();
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ((*back)->Server, id.Server);
    EXPECT_EQ((*back)->DeviceID, id.DeviceID);
    EXPECT_EQ((*back)->Key, id.Key);

    const std::string text = slurp(store.Path());
    // The key is new on each run, so its protected text can't be predicted. The text before and
    // after it is compared exactly instead.
    const std::string head = "{\n  \"version\": 1,\n  \"server\": \"http://127.0.0.1:8480\",\n  \"deviceId\": \"d-42\",\n"
                             "  \"protectedKey\": \"";
    ASSERT_EQ(text.substr(0, head.size()), head);
    const std::string tail = machine ? "\",\n  \"machine\": true\n}" : "\"\n}";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_FALSE(std::filesystem::exists(store.Path() + ".tmp"));
#ifndef _WIN32
    using P = std::filesystem::perms;
    // On POSIX systems the file must be 0600 and its folder 0700, in the machine scope as well.
    EXPECT_EQ(std::filesystem::status(store.Path()).permissions() & P::all, P::owner_read | P::owner_write);
    EXPECT_EQ(std::filesystem::status(std::filesystem::path(store.Path()).parent_path()).permissions() & P::all, P::owner_all);
#endif
  }
}

TEST(Store, SaveReplacesAndIgnoresALeftOverTemporaryFile) {
  TempDir dir;
  const Store store(dir.file("device.json"), false);
  // Stands for a save that was cut short. The next Save has to get past this file, and the second
  // one must also replace an existing device.json.
  spit(store.Path() + ".tmp", "half a file");
  ASSERT_TRUE(store.Save(newIdentity("s", "first")));
  ASSERT_TRUE(store.Save(newIdentity("s", "second")));
  auto back = store.Load();
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->DeviceID, "second");
}

TEST(Store, SaveRefusesAKeyWhosePublicHalfIsNotItsSeeds) {
  TempDir dir;
  const Store store(dir.file("device.json"), false);
  Identity id = newIdentity();
  // Byte 40 lies in the public half, so the seed is still intact and just the pairing is wrong.
  // Save has to notice this before it writes, as no file may appear.
  id.Key[40] ^= 1;
  auto s = store.Save(id);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "the identity's public key does not belong to its private key");
  EXPECT_FALSE(std::filesystem::exists(store.Path()));
}

}  // namespace
}  // namespace identity
