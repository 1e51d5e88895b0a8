// Read-only shared access signatures for one blob of an Azure Blob Storage container, signed
// locally with the storage account key (HMAC-SHA256 over the service's string-to-sign), and the
// https link that carries one. No network call is made.
//
// The account key is a secret: it is used only to sign and never appears in a result or in an
// error's text.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrin::web {

// The storage service version whose string-to-sign is built here.
inline constexpr std::string_view kBlobSasVersion = "2020-12-06";
// The blob-service endpoint domain of Azure Storage.
inline constexpr std::string_view kBlobEndpointDomain = "blob.core.windows.net";

// The signature could not be made (an account key that is not base64, say). The text never
// holds the key.
class SasSigningError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BlobSasRequest {
  std::string account;      // storage account name
  std::string container;    // container name
  std::string blob_name;    // as stored, unencoded ("releases/1.4.0/win-x64/setup.exe")
  std::string account_key;  // base64, as the storage account hands it out
  std::chrono::sys_seconds expiry;
};

// The signature's query text (without "?"): read permission only, on this one blob, over https
// only, valid until the expiry. Throws SasSigningError.
std::string blob_read_sas(const BlobSasRequest& request);

// "https://{account}.blob.core.windows.net/{container}/{blob}?{sas}", the container and every
// segment of the blob name percent-encoded.
std::string blob_url(std::string_view account, std::string_view container,
                     std::string_view blob_name, std::string_view sas);

// The expiry as the signature writes it: "YYYY-MM-DDTHH:MM:SSZ".
std::string sas_time(std::chrono::sys_seconds when);

}  // namespace tavrin::web
