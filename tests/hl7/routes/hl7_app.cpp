/*
 * Builds the in-process application the route tests call and the requests they send to it. The
 * Hl7App constructor hands RouteHarness a callback that mounts the pages, the API group with the
 * HL7 routes and any extra modules, then the shell. ApiClient::send adds the session's CSRF token
 * to each request, while multipart and with_query only build text for such calls.
 */
#include "hl7/routes/hl7_app.h"

#include <filesystem>

#include "hl7/definitions/catalog.h"
#include "hl7/profiles/profile_store.h"
#include "hl7/routes/hl7_routes.h"
#include "platform/http/form.h"
#include "web/shell.h"

namespace tavrin::hl7::testing {

using platform::OrderedJson;

// The callback holds modules by reference, so it must run before this constructor returns.
Hl7App::Hl7App(platform::Json overrides, std::vector<RouteModule> modules)
    : RouteHarness(
          std::move(overrides),
          [&modules](http::Router& router, const web::WebContext& context,
                     platform::ServiceRegistry&) {
            // Catalogs of custom profiles are cached by id across the process; each
            // application starts from its own empty profile folder.
            clear_catalog_cache();
            router.mount(web::make_pages_group(context));
            auto api = web::make_api_group(context);
            add_hl7_routes(*api, context);
            for (const auto& module : modules) module(*api, context);
            router.mount(api);
            router.mount(web::make_shell_group(
                context, std::filesystem::path(context.config->text("DATA_DIR")) / "static"));
          },
          Options{.limit_body_size = true}) {}

// Cleared again so that no catalog cached from this application's profiles outlives it in the
// process.
Hl7App::~Hl7App() { clear_catalog_cache(); }

int64_t Hl7App::audit_count() const {
  // COUNT(*) yields one row even for an empty table, so there is a result to dereference.
  return db().query_one("SELECT COUNT(*) AS n FROM audit_log")->at("n").get<int64_t>();
}

tavrin::testing::HttpResult ApiClient::send(const std::string& method, const std::string& path,
                                            const std::string& body,
                                            const std::string& content_type) {
  // Fetched at the first send and then kept, so a session cookie has to be set before that.
  if (csrf_.empty()) csrf_ = browser_.csrf_token();
  std::map<std::string, std::string> headers = {{"X-CSRF-Token", csrf_}};
  if (!content_type.empty()) headers["Content-Type"] = content_type;
  return browser_.request(method, path, body, headers);
}

// Names and data are inserted unescaped, so they must not contain quotes, line breaks in names, or
// the boundary. Without with_file, file_name and file_data are ignored.
MultipartBody multipart(const std::map<std::string, std::string>& fields,
                        const std::string& file_name, const std::string& file_data,
                        bool with_file) {
  const std::string boundary = "----tavrin-test-boundary-7f3a";
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
  }
  if (with_file) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
            file_name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file_data + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, body};
}

std::string with_query(const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out = path;
  // The path must not carry a query already, as the first pair gets '?' and later ones '&': "/p"
  // with a=1 and b=2 gives "/p?a=1&b=2".
  char separator = '?';
  for (const auto& [name, value] : query) {
    out += separator + http::url_encode(name) + "=" + http::url_encode(value);
    separator = '&';
  }
  return out;
}

}  // namespace tavrin::hl7::testing
