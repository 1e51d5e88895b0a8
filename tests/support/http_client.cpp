/*
 * Loads test settings from a prepared environment and carries out single HTTP exchanges.
 * http_request opens a new session for each call and gathers the status, headers and body into an
 * HttpResult, whose header lookup depends on the names having been lower-cased there.
 */
#include "support/http_client.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <sstream>

#include "platform/text.h"

namespace tavrin::testing {

// The name is looked up as given, so it must already be in lower case. A missing header and an
// empty one both give "".
std::string HttpResult::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

platform::OrderedJson HttpResult::json() const { return platform::OrderedJson::parse(body); }

platform::Config test_settings(const std::string& data_dir, platform::Environment env) {
  env.emplace("TAVRIN_DATA_DIR", data_dir);
  env.emplace("HOME", data_dir + "/home");
  env.emplace("TAVRIN_START_BACKGROUND_SERVICES", "false");
  platform::HostPaths host;
  // Read back from env, so that a HOME passed by the caller is used here too.
  host.home = env["HOME"];
  host.program_root = data_dir + "/program";
  return platform::Config::load(env, host);
}

HttpResult http_request(int port, const std::string& method, const std::string& path,
                        const std::string& body,
                        const std::map<std::string, std::string>& headers) {
  Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
  session.setTimeout(Poco::Timespan(30, 0));
  Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    if (platform::iequals(name, "Host")) has_host = true;
    request.set(name, value);
  }
  if (!has_host) request.setHost("127.0.0.1", static_cast<Poco::UInt16>(port));
  // These methods state their length even when the body is empty, as Content-Length: 0.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    request.setContentLength64(static_cast<Poco::UInt64>(body.size()));
  }
  std::ostream& out = session.sendRequest(request);
  out << body;
  Poco::Net::HTTPResponse response;
  std::istream& in = session.receiveResponse(response);
  HttpResult result;
  result.status = response.getStatus();
  for (const auto& [name, value] : response) {
    auto& slot = result.headers[platform::to_lower(name)];
    // A repeated header is joined by newlines instead of losing values: two Set-Cookie lines a=1
    // and b=2 become "a=1\nb=2".
    slot = slot.empty() ? value : slot + "\n" + value;
  }
  // An answer to HEAD has no body, even if its headers state a length.
  if (method != "HEAD") {
    std::ostringstream content;
    Poco::StreamCopier::copyStream(in, content);
    result.body = content.str();
  }
  return result;
}

}  // namespace tavrin::testing
