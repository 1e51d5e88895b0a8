#include "web/pipeline.h"

#include "web/auth.h"
#include "web/security.h"
#include "web/session_auth.h"

namespace tavrin::web {

using http::Request;
using http::Response;
using platform::Config;
using platform::OrderedJson;

namespace {

bool is_sign_out(const Request& request) {
  return (request.method == "POST" && request.path == "/api/auth/logout") ||
         (request.method == "GET" && request.path == "/logout");
}

}  // namespace

void install_request_guardrails(http::Router& router, std::shared_ptr<const Config> config,
                                TrustedHeaderSignOn trusted_header_sign_on) {
  router.before_request(
      [config, trusted_header_sign_on](Request& request) -> std::optional<Response> {
        const auto host = request.header("Host");
        if (!request_host_allowed(*config, host)) {
          if (request.path.starts_with("/api/")) {
            OrderedJson body = OrderedJson::object();
            body["error"] = "Host header not allowed.";
            body["host"] = host ? std::string(*host) : "";
            return Response::json(body, 400);
          }
          return Response::text("Host header not allowed.", 400);
        }
        load_current_user(request, *config);
        Session& session = session_of(request, *config);
        const std::string expires_at = session.text("expires_at");
        if (!expires_at.empty() && utc_now_iso_seconds() > expires_at) {
          session.clear();
          set_current_user(request, std::nullopt);
        }
        if (config->flag("SSO_HEADER_ENABLED") && !get_current_user(request) &&
            !is_sign_out(request) && trusted_header_sign_on) {
          if (auto user = trusted_header_sign_on(request, *config)) {
            set_current_user(request, std::move(user));
          }
        }
        return std::nullopt;
      });
}

void install_response_hooks(http::Router& router, std::shared_ptr<const Config> config) {
  router.after_request([config](Request& request, Response& response) {
    const std::string mime = response.mime_type();
    if (mime == "text/css" || mime == "text/html" || mime == "application/javascript") {
      response.set_header("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    }
    apply_security_headers(response, *config);
    save_session(request, response, *config);
  });
  router.on_error(413, [](Request&, int) { return Response::error(413, kTooLarge); });
}

}  // namespace tavrin::web
