#include "web/downloads/blob_sas.h"

#include <gtest/gtest.h>

namespace tavrin::web {
namespace {

using namespace std::chrono;

// A 64-byte key (the bytes 0 to 63), as a storage account hands keys out: in base64.
constexpr const char* kKey =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==";

sys_seconds at(int y, unsigned m, unsigned d, int h) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h};
}

TEST(BlobSas, SignsTheServiceStringToSignWithTheDecodedKey) {
  // Worked out independently from the storage service's documented string-to-sign; the blob
  // name is signed as stored (with its blank), not as the URL encodes it.
  const std::string sas =
      blob_read_sas({"tavrinreleases", "tavrin-installers", "releases/1.4.0/win-x64/my setup.exe",
                     kKey, at(2026, 12, 16, 7)});
  EXPECT_EQ(sas,
            "sp=r&se=2026-12-16T07%3A00%3A00Z&spr=https&sv=2020-12-06&sr=b"
            "&sig=LsVPe1I9IKy9dYS8MI0Kexm9Y2Tcvb9TU9rVdQqMvb4%3D");
}

TEST(BlobSas, EachSignedPartChangesTheSignature) {
  const BlobSasRequest base{"acct", "box", "releases/1.0.0/win-x64/a.exe", kKey, at(2030, 1, 1, 0)};
  const std::string reference = blob_read_sas(base);
  BlobSasRequest other_blob = base;
  other_blob.blob_name = "releases/1.0.0/win-x64/b.exe";
  BlobSasRequest other_container = base;
  other_container.container = "other";
  BlobSasRequest other_expiry = base;
  other_expiry.expiry += seconds{1};
  BlobSasRequest other_key = base;
  other_key.account_key = "AAAA";
  for (const auto* changed : {&other_blob, &other_container, &other_expiry, &other_key}) {
    EXPECT_NE(blob_read_sas(*changed), reference) << changed->blob_name;
  }
}

TEST(BlobSas, UnusableKeyFailsWithoutShowingIt) {
  for (const std::string key : {"not base64 at all!", "QUJD$", "===="}) {
    try {
      (void)blob_read_sas({"acct", "box", "releases/1.0.0/win-x64/a.exe", key, at(2030, 1, 1, 0)});
      ADD_FAILURE() << "signed with " << key;
    } catch (const SasSigningError& error) {
      EXPECT_EQ(std::string(error.what()).find(key), std::string::npos) << error.what();
    }
  }
}

TEST(BlobSas, LinkEncodesEverySegmentButKeepsTheSlashes) {
  EXPECT_EQ(
      blob_url("acct", "tavrin-installers", "releases/1.4.0-rc.1/mac-arm64/My App_2 .zip", "sp=r"),
      "https://acct.blob.core.windows.net/tavrin-installers/releases/1.4.0-rc.1/mac-arm64/"
      "My%20App_2%20.zip?sp=r");
}

}  // namespace
}  // namespace tavrin::web
