#include "web/downloads/blob_sas.h"

#include <iterator>
#include <optional>

#include "platform/crypto.h"
#include "platform/http/http_message.h"
#include "platform/repositories/base.h"
#include "platform/text.h"

namespace tavrin::web {

std::string sas_time(std::chrono::sys_seconds when) {
  return platform::replace_all(platform::utc_iso(when), "+00:00", "Z");
}

std::string blob_read_sas(const BlobSasRequest& request) {
  if (request.account.empty() || request.container.empty() || request.blob_name.empty()) {
    throw SasSigningError("the account, container and blob name must all be given");
  }
  const std::optional<std::string> key = platform::base64_decode(request.account_key);
  if (!key || key->empty()) {
    throw SasSigningError("the storage account key is not valid base64");
  }
  const std::string permissions = "r";
  const std::string expiry = sas_time(request.expiry);
  const std::string protocol = "https";
  const std::string resource = "b";  // one blob
  const std::string canonical_resource =
      "/blob/" + request.account + "/" + request.container + "/" + request.blob_name;

  // The fields in the service's order; the unused ones (start, identifier, address range,
  // snapshot, encryption scope and the five response-header overrides) stay empty.
  const std::string fields[] = {permissions, "", expiry,   canonical_resource,
                                "",          "", protocol, std::string(kBlobSasVersion),
                                resource,    "", "",       "",
                                "",          "", "",       ""};
  std::string string_to_sign;
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (i > 0) string_to_sign += '\n';
    string_to_sign += fields[i];
  }
  const std::string signature =
      platform::base64_encode(platform::hmac_sha256(*key, string_to_sign));

  return "sp=" + permissions + "&se=" + http::url_encode(expiry) + "&spr=" + protocol +
         "&sv=" + std::string(kBlobSasVersion) + "&sr=" + resource +
         "&sig=" + http::url_encode(signature);
}

std::string blob_url(std::string_view account, std::string_view container,
                     std::string_view blob_name, std::string_view sas) {
  std::string path;
  const auto segments = platform::split(blob_name, '/');
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) path += '/';
    path += http::url_encode(segments[i]);
  }
  return "https://" + std::string(account) + "." + std::string(kBlobEndpointDomain) + "/" +
         http::url_encode(container) + "/" + path + "?" + std::string(sas);
}

}  // namespace tavrin::web
