// Settings over a fresh data directory as the process would load them, and one HTTP exchange with
// a server on 127.0.0.1: what every level of the test support builds on.
#pragma once

#include <map>
#include <string>

#include "platform/config.h"
#include "platform/json_text.h"

namespace tavrin::testing {

struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string header(const std::string& lower_name) const;
  platform::OrderedJson json() const;  // throws when the body is not JSON
};

// Settings as the process would load them from `env`, with TAVRIN_DATA_DIR set to `data_dir`
// unless `env` names one, and HOME pointing into it so that nothing reaches the real user folders.
platform::Config test_settings(const std::string& data_dir, platform::Environment env = {});

// One HTTP exchange with a server on 127.0.0.1.
HttpResult http_request(int port, const std::string& method, const std::string& path,
                        const std::string& body = "",
                        const std::map<std::string, std::string>& headers = {});

}  // namespace tavrin::testing
