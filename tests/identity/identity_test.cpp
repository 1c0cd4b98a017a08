/*
 * Checks the Base64 coding, the exact text of the identity file, and how Store treats a file that
 * is missing or damaged. The damaged files are made from one really protected blob, so that each
 * gets as far as the stage it is meant to fail: parsing, the version and device id check, Base64,
 * decryption, or the key size. The last test changes an environment variable of the whole process
 * and then puts it back.
 */
#include <gtest/gtest.h>

#include "base/base64.h"

#include <filesystem>

#include "identity/identity.h"
#include "tempdir.h"

namespace identity {
namespace {




TEST(Base64, StandardAndURLForms) {
  struct Case {
    std::string in, std, url;
  };
  // Three bytes become four characters, so "f" needs two padding signs and "fo" one. The bytes fb
  // ff bf split into the 6-bit values 62, 63, 62, 63, the two values whose characters differ
  // between the standard and the URL alphabet.
  const Case cases[] = {{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"},
                        {"\xfb\xff\xbf", "+/+/", "-_-_"}, {"foob", "Zm9vYg==", "Zm9vYg"}};
  for (const auto& c : cases) {
    const std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size());
    EXPECT_EQ(base::Base64(p), c.std);
    EXPECT_EQ(base::Base64URL(p), c.url);
    auto back = base::DecodeBase64(c.std);
    ASSERT_TRUE(back) << c.std;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.in);
  }
  // The decoder takes the standard form alone: missing or misplaced padding, the URL alphabet and
  // blanks are errors, not skipped.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg=A", "-_-_", "Zm 9v"}) EXPECT_FALSE(base::DecodeBase64(bad)) << bad;
}


TEST(Store, FileTextMatchesTheFormat) {
  // The key can stay blank because the text takes its key from the blob. The bytes de ad be ef
  // give 3q2+7w==.
  Identity id{"https://a", "dev", {}};
  const Bytes blob = {0xde, 0xad, 0xbe, 0xef};
  EXPECT_EQ(fileText(id, blob, false),
            "{\n  \"version\": 1,\n  \"server\": \"https://a\",\n  \"deviceId\": \"dev\",\n  \"protectedKey\": \"3q2+7w==\"\n}");
  // The machine member is written just for the machine scope; a user file leaves it out instead of
  // saying false.
  EXPECT_EQ(fileText(id, blob, true),
            "{\n  \"version\": 1,\n  \"server\": \"https://a\",\n  \"deviceId\": \"dev\",\n  \"protectedKey\": \"3q2+7w==\",\n"
            "  \"machine\": true\n}");
}

TEST(Store, MissingFileAndDelete) {
  TempDir dir;
  const Store store(dir.file("no/such/folder/device.json"), false);
  auto none = store.Load();
  // A missing file is a success without a value, so callers can tell "no identity yet" from a file
  // that can't be read.
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(store.Delete());
  std::filesystem::create_directories(std::filesystem::path(store.Path()).parent_path());
  // This text is no valid identity, which shows that Delete does not depend on the content.
  spit(store.Path(), "{}");
  EXPECT_TRUE(store.Delete());
  // Deleting what is already gone counts as success, so Delete can be repeated.
  EXPECT_TRUE(store.Delete());
  EXPECT_FALSE(std::filesystem::exists(store.Path()));
}



// Every damaged file gives its own error, and Load leaves the file as it was.
TEST(Store, LoadErrors) {
  TempDir dir;
  auto goodBlob = protect(Bytes(32, 0x42), false);
  ASSERT_TRUE(goodBlob) << goodBlob.error().Message();
  const std::string goodText = fileText(Identity{"s", "d", {}}, *goodBlob, false);
  const std::string blobText = base::Base64(*goodBlob);

  auto protectedOf = [](const Bytes& b) {
    auto blob = protect(b, false);
    EXPECT_TRUE(blob);
    return base::Base64(*blob);
  };
  // The version and device arguments go in as raw JSON, quotes included, so a case can pass a
  // string where a number belongs. The helper quotes pk itself.
  auto file = [](const std::string& version, const std::string& device, const std::string& pk) {
    return "{\"version\": " + version + ", \"server\": \"s\", \"deviceId\": " + device + ", \"protectedKey\": \"" + pk + "\"}";
  };
  Bytes tampered = *goodBlob;
  // One flipped bit keeps the length and the Base64 form valid, so the damage first shows in
  // decryption.
  tampered[tampered.size() - 20] ^= 0x40;
  const std::string path = dir.file("device.json");
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // exact text, or a prefix when it ends with "*"
  };
  // The 16-byte and 64-byte keys are properly protected and decrypt without error, so they reach
  // the size check. A full 64-byte key is refused too: the file holds the 32-byte seed.
  const Case cases[] = {
      {"truncated", goodText.substr(0, goodText.size() / 2), "parse " + path + ": *"},
      {"empty", "", "parse " + path + ": *"},
      {"not JSON", "hello", "parse " + path + ": *"},
      {"JSON array", "[1]", "parse " + path + ": *"},
      {"wrong type", file("\"1\"", "\"d\"", blobText), "parse " + path + ": *"},
      {"version 2", file("2", "\"d\"", blobText), "unsupported identity file " + path},
      {"no version", "{\"deviceId\": \"d\", \"protectedKey\": \"" + blobText + "\"}", "unsupported identity file " + path},
      {"empty device id", file("1", "\"\"", blobText), "unsupported identity file " + path},
      {"missing device id", "{\"version\": 1, \"protectedKey\": \"" + blobText + "\"}", "unsupported identity file " + path},
      {"key not Base64", file("1", "\"d\"", "***"), "decode key: *"},
      {"tampered blob", file("1", "\"d\"", base::Base64(tampered)), "decrypt key: *"},
      {"truncated blob", file("1", "\"d\"", blobText.substr(0, 8)), "decrypt key: *"},
      {"no key", file("1", "\"d\"", ""), "decrypt key: *"},
      {"16-byte key", file("1", "\"d\"", protectedOf(Bytes(16, 7))), "decrypted key has the wrong size"},
      {"64-byte key", file("1", "\"d\"", protectedOf(Bytes(64, 7))), "decrypted key has the wrong size"},
  };
  const Store store(path, false);
  for (const auto& c : cases) {
    spit(path, c.text);
    auto r = store.Load();
    ASSERT_FALSE(r) << c.what;
    const std::string& msg = r.error().Message();
    if (!c.error.empty() && c.error.back() == '*') {
      // For "decode key: *" the first 12 characters are compared, and the message must be longer
      // than that, so the cause has to follow the prefix.
      EXPECT_EQ(msg.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << c.what << ": " << msg;
      EXPECT_GT(msg.size(), c.error.size() - 1) << c.what;
    } else {
      EXPECT_EQ(msg, c.error) << c.what;
    }
    EXPECT_EQ(slurp(path), c.text) << c.what;
  }
}

TEST(Store, UserStorePath) {
#ifdef _WIN32
  const char* var = "AppData";
  const std::string want = "C:\\Users\\x\\AppData\\Roaming\\Kestrelvane\\device.json";
  const std::string value = "C:\\Users\\x\\AppData\\Roaming";
#else
  const char* var = "XDG_CONFIG_HOME";
  const std::string want = "/home/x/.config-alt/kestrelvane/device.json";
  const std::string value = "/home/x/.config-alt";
#endif
  const char* old = std::getenv(var);
  // Copied before the change, because the pointer from getenv may no longer be valid once the
  // variable is set.
  const std::string saved = old ? old : "";
#ifdef _WIN32
  _putenv_s(var, value.c_str());
#else
  setenv(var, value.c_str(), 1);
#endif
  auto s = UserStore();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Path(), want);
  EXPECT_FALSE(s->Machine());
#ifdef _WIN32
  _putenv_s(var, saved.c_str());
#else
  // A variable that was not set before is removed again, as an empty value is not the same as
  // none.
  if (old) {
    setenv(var, saved.c_str(), 1);
  } else {
    unsetenv(var);
  }
#endif
}

}  // namespace
}  // namespace identity
