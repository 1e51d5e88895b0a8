/*
 * Calls the router directly and talks to the server over loopback sockets, then compares what
 * comes back with exact status lines and bodies. Router tests build a Request by hand and pass it
 * to Router::handle, so matching, gates, error handlers and after-hooks run without a network.
 * Server tests mount a group on a router, start an HttpServer on it and write raw bytes, which
 * lets them send malformed, split or trickled requests. gtest builds a new fixture object for each
 * test, so a test may add routes or restart its server without touching another. Timing tests set
 * one limit low and push rival limits far away.
 */
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/sqlite.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tavrin::http {
namespace {

// Leaves headers and body at their defaults; tests that need them append to the returned request
// before handing it to the router.
Request make(std::string method, std::string path) {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  return request;
}

// Mounts two groups: one under /api with a gate that records and may answer, and one without
// prefix or gate. Comparing what the gate recorded with what was requested shows which requests
// passed through it.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = std::make_shared<RouteGroup>("api", "/api");
    api->get("/items/<int:item_id>", [](Request& r) {
      // A path parameter stays text even when the pattern says int, so 42 comes back as the quoted
      // "42".
      return Response::json(OrderedJson{{"id", r.path_params["item_id"]}});
    });
    // Overlaps in shape with the route above. The int parameter refuses anything that is no
    // number, which is why /api/items/x1 ends as 404, while "special" is answered here.
    api->get("/items/special", [](Request&) { return Response::text("special"); });
    // A path parameter takes slashes too: /api/files/a/b/c.txt gives rest = "a/b/c.txt". It needs
    // at least one segment, so /api/files alone is 404.
    api->route("GET,POST", "/files/<path:rest>",
               [](Request& r) { return Response::text(r.method + " " + r.path_params["rest"]); });
    // The exception text carries a recognisable name, so a test can search the answer and the log
    // for it.
    api->get("/boom", [](Request&) -> Response { throw std::runtime_error("patient DOE^JOHN"); });
    // An HttpError is meant for the client: its status, message and extra fields all reach the
    // body, with the extra fields placed after "error".
    api->get("/refuse", [](Request&) -> Response {
      throw HttpError(409, "Channel name already exists.", OrderedJson{{"field", "name"}});
    });
    // Returning nullopt lets the request go on to its route; returning a Response ends it there.
    // The path is recorded before the header is looked at, so a blocked request is in the list as
    // well.
    api->before([this](Request& r) -> std::optional<Response> {
      gate_calls.push_back(r.path);
      if (r.header("X-Block")) return Response::error(400, "blocked by the gate");
      return std::nullopt;
    });
    router.mount(api);
    auto pages = std::make_shared<RouteGroup>("pages", "");
    pages->get("/", [](Request&) { return Response::html("<p>home</p>"); });
    router.mount(pages);
    // Fills the header in where it is missing and leaves a value set earlier as it is.
    router.after_request([](Request&, Response& response) {
      if (!response.has_header("X-Frame-Options")) response.set_header("X-Frame-Options", "DENY");
    });
  }

  Router router;
  // Paths in the order the gate saw them, blocked ones included.
  std::vector<std::string> gate_calls;
};

// Separates the two ways of not matching: a path no route fits is 404, while a path that fits a
// route registered for other methods is 405, as with DELETE on /api/items/42. HEAD is served by a
// GET route. Bodies are compared byte for byte, so the space after each colon and the final
// newline of JSON answers count.
TEST_F(RouterTest, MatchesPatternsAndPrefersLiteralSegments) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/items/42", 200, "{\"id\": \"42\"}\n"},
      {"GET", "/api/items/special", 200, "special"},
      {"GET", "/api/items/x1", 404, "{\"error\": \"Not Found\"}\n"},
      {"POST", "/api/files/a/b/c.txt", 200, "POST a/b/c.txt"},
      {"HEAD", "/api/files/a", 200, "GET a"},
      {"GET", "/api/files", 404, "{\"error\": \"Not Found\"}\n"},
      {"GET", "/api/items/42/more", 404, "{\"error\": \"Not Found\"}\n"},
      {"DELETE", "/api/items/42", 405, "{\"error\": \"Method Not Allowed\"}\n"},
      {"GET", "/", 200, "<p>home</p>"},
      {"GET", "/nowhere", 404, "{\"error\": \"Not Found\"}\n"},
  };
  for (const auto& c : cases) {
    Request request = make(c.method, c.path);
    const Response response = router.handle(request);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    // For HEAD just the status and the hook's header are checked; the body listed in its row is
    // not compared.
    if (std::string(c.method) != "HEAD") {
      EXPECT_EQ(response.body, c.body) << c.path;
    }
    EXPECT_EQ(response.header("X-Frame-Options"), "DENY") << "after-hooks run on every answer";
  }
}

// Routes are looked up by their second segment where it is a literal; a route with a parameter
// there must still compete, in registration order, and a route added after the first request
// must still be found.
TEST_F(RouterTest, RegistrationOrderDecidesBetweenEqualRoutesWhateverTheirShape) {
  auto late = std::make_shared<RouteGroup>("late", "/v2");
  // /v2/things/list fits both this pattern (area = "things") and the next one (name = "list").
  // This one was registered first, so it wins although the other has the literal segment in second
  // place.
  late->get("/<area>/list",
            [](Request& r) { return Response::text("any " + r.path_params["area"]); });
  late->get("/things/<name>", [](Request&) { return Response::text("things"); });
  router.mount(late);
  Request first = make("GET", "/v2/things/list");
  EXPECT_EQ(router.handle(first).body, "any things");

  // Both routes are added to a group that is already mounted and to a router that has already
  // answered, so any lookup built for the first request must take them in.
  late->route("PUT", "/things/<name>/<int:n>", [](Request&) { return Response::text("put"); });
  late->get("/<area>/<name>/<int:n>", [](Request&) { return Response::text("get"); });
  Request put = make("PUT", "/v2/things/a/1");
  EXPECT_EQ(router.handle(put).body, "put");
  // The PUT route fits this path as well and comes first, but its method differs. The search has
  // to go on to the next fitting route instead of stopping there with 405.
  Request get = make("GET", "/v2/things/a/1");
  EXPECT_EQ(router.handle(get).body, "get");
  // The path fits two routes and neither takes PATCH, so the answer is 405 and not 404.
  Request patch = make("PATCH", "/v2/things/a/1");
  const Response refused = router.handle(patch);
  EXPECT_EQ(refused.status, 405);
}

TEST_F(RouterTest, GatesRunOnlyForTheirGroupAndCanAnswer) {
  Request blocked = make("GET", "/api/items/1");
  // Written in lower case while the gate asks for "X-Block": header names are matched without
  // regard to case.
  blocked.headers.emplace_back("x-block", "1");
  EXPECT_EQ(router.handle(blocked).status, 400);
  Request home = make("GET", "/");
  router.handle(home);
  // The request for "/" is absent because its group has no gate. The blocked request is present
  // because the gate records before it answers.
  EXPECT_EQ(gate_calls, (std::vector<std::string>{"/api/items/1"}));
}

// A route's access is declared where it is registered, or taken from its group, and the gate
// sees the matched route's access whatever the path is called.
TEST(RouteAccess, TheGateSeesTheAccessDeclaredOnTheMatchedRoute) {
  Router router;
  // The third argument is the access that routes of this group take when they name none: /items
  // becomes signed_in, while /health and /renamed name their own.
  auto api = std::make_shared<RouteGroup>("api", "/api", Access::signed_in);
  api->get("/health", Access::open, [](Request&) { return Response::text("ok"); });
  api->get("/items", [](Request&) { return Response::text("items"); });
  api->route("GET,POST", "/renamed/<name>", Access::open,
             [](Request&) { return Response::text("open"); });
  // Decides on route_access alone, so the router must have matched the route and stored its access
  // before it runs the gates.
  api->before([](Request& r) -> std::optional<Response> {
    if (r.route_access == Access::open) return std::nullopt;
    return Response::error(401, "Authentication required.");
  });
  router.mount(api);
  // Neither the group nor its route names an access here, and the listing below shows such a route
  // as open.
  auto pages = std::make_shared<RouteGroup>("pages", "");
  pages->get("/", [](Request&) { return Response::text("home"); });
  router.mount(pages);

  struct Case {
    std::string method;
    std::string path;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"GET", "/api/health", 200},
                                         {"HEAD", "/api/health", 200},
                                         {"GET", "/api/items", 401},
                                         {"POST", "/api/renamed/x", 200},
                                         {"GET", "/", 200}}) {
    Request request = make(c.method, c.path);
    EXPECT_EQ(router.handle(request).status, c.status) << c.method << " " << c.path;
  }
  // Walks the groups in mount order and their routes in registration order. Each pattern already
  // carries its group's prefix, so the list reads as full paths.
  std::vector<std::string> listed;
  for (const auto& group : router.groups()) {
    for (const auto& route : group->routes()) {
      listed.push_back(route.pattern + (route.access == Access::open ? " open" : " signed-in"));
    }
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"/api/health open", "/api/items signed-in",
                                              "/api/renamed/<name> open", "/ open"}));
}

TEST_F(RouterTest, FailuresBecomeErrorBodiesWithoutTheirText) {
  Request boom = make("GET", "/api/boom");
  ::testing::internal::CaptureStderr();
  const Response failed = router.handle(boom);
  // Stderr is captured around the call because the log is a second way for the exception's text to
  // get out; both it and the body are searched.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body.find("DOE"), std::string::npos);
  EXPECT_EQ(log.find("DOE"), std::string::npos);

  Request refuse = make("GET", "/api/refuse");
  const Response conflict = router.handle(refuse);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, "{\"error\": \"Channel name already exists.\", \"field\": \"name\"}\n");

  // A handler registered for a status replaces the standard body for it. It receives the request,
  // so it can name the path that was not found.
  router.on_error(404, [](Request& r, int) { return Response::error(404, "No " + r.path); });
  Request missing = make("GET", "/x");
  EXPECT_EQ(router.handle(missing).body, "{\"error\": \"No /x\"}\n");
}

// A database or a file that cannot be written for want of room is answered as such; the log
// names SQLite's reason for every database failure and the system's text for every system
// failure, and never the failure's own text.
TEST_F(RouterTest, AFullDiskIsAnswered507AndFailuresAreLoggedBySqliteOrTheSystem) {
  using Fail = void (*)();
  // The throwing lambdas capture nothing, so they convert to plain function pointers. `logged` is
  // the reason expected in the log line, in parentheses.
  struct Case {
    Fail fail;
    int status;
    const char* logged;
  };
  // Lack of room gives 507, whether it comes as SQLITE_FULL, ENOSPC or EDQUOT. Other failures to
  // write, such as SQLITE_IOERR_WRITE or EACCES, stay 500. An extended SQLite code is logged with
  // the text of its general class: SQLITE_CONSTRAINT_UNIQUE reads "constraint failed".
  const Case cases[] = {
      {[] { throw platform::DatabaseError(SQLITE_FULL, "patient DOE^JOHN"); }, 507,
       "(database: database or disk is full)"},
      {[] { throw platform::DatabaseError(SQLITE_IOERR_WRITE, "patient DOE^JOHN"); }, 500,
       "(database: disk I/O error)"},
      {[] { throw platform::DatabaseError(SQLITE_CONSTRAINT_UNIQUE, "patient DOE^JOHN"); }, 500,
       "(database: constraint failed)"},
      {[] { throw std::system_error(ENOSPC, std::generic_category(), "cannot write DOE^JOHN"); },
       507, "(system: No space left on device)"},
      {[] { throw std::system_error(EDQUOT, std::system_category(), "cannot write DOE^JOHN"); },
       507, "(system: Disk quota exceeded)"},
      {[] {
         // filesystem_error derives from system_error, so its code can be read the same way. Its
         // what() may include the path, which here holds the name as well, so the log has to be
         // built from the code.
         throw std::filesystem::filesystem_error(
             "cannot copy", "/w/DOE^JOHN.hl7", std::make_error_code(std::errc::no_space_on_device));
       },
       507, "(system: No space left on device)"},
      {[] { throw std::system_error(EACCES, std::generic_category(), "cannot write DOE^JOHN"); },
       500, "(system: Permission denied)"},
  };
  for (const Case& c : cases) {
    auto group = std::make_shared<RouteGroup>("store", "/store");
    group->post("/write", [&](Request&) -> Response {
      // Each `fail` throws, so the return below is never reached.
      c.fail();
      return Response::text("");
    });
    // A new router for each case: the same path is registered each time, and on a shared router
    // the route of the first case would go on answering.
    Router store;
    store.mount(group);
    Request write = make("POST", "/store/write");
    ::testing::internal::CaptureStderr();
    const Response answer = store.handle(write);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.status, c.status) << c.logged;
    // The log line names the method and the path of the request, followed by the reason.
    EXPECT_NE(log.find(std::string("request failed: POST /store/write ") + c.logged),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("DOE"), std::string::npos);
    EXPECT_EQ(answer.body.find("DOE"), std::string::npos);
    // The client gets one fixed sentence for lack of room, the same for a database and for a plain
    // file.
    if (c.status == 507) {
      EXPECT_EQ(answer.body,
                "{\"error\": \"The database could not be written: the disk is full.\"}\n");
    }
  }
}

// Each thread hands the buffer of the body it last sent to its next written answer: the new
// answer must hold its own text only, whatever the old one held.
TEST(ObjectBodies, AnObjectIsReadEmptyOrAbsentValuesGiveAnEmptyObjectAndAnythingElseIsRefused) {
  struct Case {
    const char* content_type;
    const char* body;
    const char* expected;  // nullptr: refused with 400
  };
  // The content type is looked at first: a text/plain body counts as absent whatever it holds, so
  // its array is not refused, while application/fhir+json is read as JSON. Text that does not
  // parse also gives an empty object. Of the values that parse but are no object, the empty ones
  // (null, [], 0, false, "") give an empty object and the others are refused.
  const Case cases[] = {
      {"application/json", "{\"name\": \"x\"}", "{\"name\": \"x\"}"},
      {"application/fhir+json", "{\"n\": 1}", "{\"n\": 1}"},
      {"application/json", "", "{}"},
      {"application/json", "{broken", "{}"},
      {"text/plain", "[1, 2]", "{}"},
      {"application/json", "null", "{}"},
      {"application/json", "[]", "{}"},
      {"application/json", "0", "{}"},
      {"application/json", "false", "{}"},
      {"application/json", "\"\"", "{}"},
      {"application/json", "[1, 2]", nullptr},
      {"application/json", "\"text\"", nullptr},
      {"application/json", "7", nullptr},
      {"application/json", "true", nullptr},
      {"application/json", "[{\"a\": 1}]", nullptr},
  };
  for (const Case& c : cases) {
    Request request = make("POST", "/api/x");
    request.headers.emplace_back("Content-Type", c.content_type);
    request.body = c.body;
    if (c.expected == nullptr) {
      try {
        (void)request.json_object_body();
        // Reached when no exception came. It records the failure without leaving the loop, so the
        // remaining cases still run.
        ADD_FAILURE() << c.body << " was read as an object";
      } catch (const HttpError& error) {
        EXPECT_EQ(error.status(), 400) << c.body;
        EXPECT_EQ(std::string(error.what()), "The request body must be a JSON object.") << c.body;
      }
    } else {
      // Compares parsed values and not text, so spacing plays no part.
      EXPECT_EQ(request.json_object_body(), OrderedJson::parse(c.expected))
          << c.content_type << " " << c.body;
    }
  }
}

TEST(WrittenAnswers, AReusedBufferCarriesNothingOfTheLastAnswer) {
  const auto write = [](std::string text) {
    return Response::json_written([&](platform::JsonTextWriter& out) {
      out.begin_object();
      out.key("text");
      out.value(text);
      out.end_object();
    });
  };
  Response large = write(std::string(200000, 'x'));
  // Read before the body is moved away, since a moved-from string need not keep its capacity.
  const size_t capacity = large.body.capacity();
  Response::recycle_body(std::move(large.body));
  Response small = write("short");
  EXPECT_EQ(small.body, "{\"text\": \"short\"}\n");
  EXPECT_GE(small.body.capacity(), capacity);  // the kept buffer, not a new one
  // Gives the large buffer back, so the huge answer below may start from it and has to grow it
  // past the limit.
  Response::recycle_body(std::move(small.body));

  // A body grown too large to keep is let go.
  Response huge = write(std::string(Response::kKeptBodyBytes + 1, 'y'));
  // The text alone is one byte over kKeptBodyBytes and the JSON around it adds more, so the
  // capacity is over the limit too. If this buffer were kept, the next short answer would show
  // that capacity.
  Response::recycle_body(std::move(huge.body));
  EXPECT_LT(write("again").body.capacity(), Response::kKeptBodyBytes);
}

// Checks safe_file_under by itself first and then the same folder through the router.
TEST(StaticFiles, StayInsideTheirFolder) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "static" / "css");
  std::ofstream(dir / "static" / "css" / "app.css") << "body{}";
  // The file really exists beside the served folder, so a refusal below is not just the answer for
  // a missing file. The temporary stream closes at the end of the statement, which puts the text
  // on disk before anything reads it.
  std::ofstream(dir / "secret.txt") << "no";
  const auto folder = dir / "static";
  EXPECT_TRUE(safe_file_under(folder, "css/app.css"));
  // Covers parent segments, an empty name, a folder instead of a file, an absolute path and
  // backslashes. The last one, "./css/app.css", would lead to a file inside the folder and is
  // refused all the same.
  for (const char* hostile : {"../secret.txt", "css/../../secret.txt", "", "css/", "/etc/passwd",
                              "css\\..\\..\\secret.txt", "./css/app.css"}) {
    EXPECT_FALSE(safe_file_under(folder, hostile)) << hostile;
  }
  // The name has nothing suspicious in it; it is the link's target that lies outside. The check
  // therefore has to look at where the path leads and not just at its text.
  std::filesystem::create_symlink(dir / "secret.txt", folder / "link.txt");
  EXPECT_FALSE(safe_file_under(folder, "link.txt"));
  Router router;
  router.serve_static("/static", folder);
  Request request = make("GET", "/static/css/app.css");
  const Response response = router.handle(request);
  EXPECT_EQ(response.body, "body{}");
  EXPECT_EQ(response.mime_type(), "text/css");
}

// Runs a real server on loopback around a small router. SetUp starts it with default options, and
// a test that needs other limits calls start() again with its own.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto group = std::make_shared<RouteGroup>("api", "/api");
    group->route("GET,POST", "/echo", [](Request& r) {
      // Reports the number of body bytes the handler received, so a test can see what was left
      // after chunk framing was removed.
      return Response::json(OrderedJson{{"bytes", r.body.size()}, {"method", r.method}});
    });
    group->get("/exhausted", [](Request&) -> Response { throw std::bad_alloc(); });
    group->get("/peer", [](Request& r) {
      return Response::json(OrderedJson{{"remote", r.remote_addr}, {"port", r.server_port}});
    });
    router.mount(group);
    // Has its own wording, so a test can tell that a refusal made while the body is still unread
    // also goes through the router's error handlers.
    router.on_error(413, [](Request&, int) { return Response::error(413, "too large"); });
    start(ServerOptions{});
  }

  // Stops any earlier server before building the next. Port 0 lets the system choose a free port,
  // so tests must ask server->port() after each start and never keep an old number. The port and
  // the 1024-byte body limit override whatever the caller put in the options.
  void start(ServerOptions options) {
    server.reset();
    options.port = 0;
    options.max_content_length = 1024;
    server = std::make_unique<HttpServer>(router, options);
    server->start();
  }

  Poco::Net::StreamSocket connect() {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", server->port()));
    // An upper bound for a server that does not answer: the read then throws a TimeoutException
    // instead of hanging the test run. Several tests set a shorter one on the returned socket.
    socket.setReceiveTimeout(Poco::Timespan(60, 0));
    return socket;
  }

  static void send(Poco::Net::StreamSocket& socket, const std::string& text) {
    socket.sendBytes(text.data(), static_cast<int>(text.size()));
  }

  // Reads until the text holds `wanted` or the peer closes.
  static std::string receive_until(Poco::Net::StreamSocket& socket, const std::string& wanted) {
    // Searches all the text collected so far, so `wanted` is found even when it is split between
    // two reads. The result may run past it. A timeout is thrown to the caller, without the text
    // this call had read.
    std::string answer;
    char buffer[4096];
    while (answer.find(wanted) == std::string::npos) {
      const int n = socket.receiveBytes(buffer, sizeof buffer);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
    return answer;
  }

  // Sends everything at once and reads until the server closes the connection. If it stays open,
  // the read ends after 10 seconds without data, and that exception is swallowed, as is a reset:
  // the caller gets whatever had arrived. Requests that are served should therefore end with
  // "Connection: close", or the test waits out the timeout.
  std::string raw_exchange(const std::string& request_text) {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", server->port()));
    socket.setReceiveTimeout(Poco::Timespan(10, 0));
    socket.sendBytes(request_text.data(), static_cast<int>(request_text.size()));
    std::string answer;
    char buffer[4096];
    int n;
    try {
      while ((n = socket.receiveBytes(buffer, sizeof buffer)) > 0) answer.append(buffer, n);
    } catch (const Poco::Exception&) {
    }
    return answer;
  }

  // Declared before the server, so it is destroyed after it: members go in reverse order, and the
  // server was built on this router.
  Router router;
  std::unique_ptr<HttpServer> server;
};

TEST_F(ServerTest, RefusesAnOversizedBodyFromItsDeclaredLengthBeforeReadingIt) {
  // The client declares a huge body and sends none: the answer must come anyway.
  const std::string answer = raw_exchange(
      "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 99999999999\r\n\r\n");
  // rfind with position 0 can match just at the start, so this tests for a prefix.
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  // The declared body was never read. On a kept connection its bytes would be taken for the next
  // request.
  EXPECT_NE(answer.find("Connection: Close"), std::string::npos) << answer;
  EXPECT_NE(answer.find("{\"error\": \"too large\"}"), std::string::npos);

  // A chunked body declares no total, so the limit has to act while it is read: 0x800 is 2048
  // bytes against the 1024 allowed.
  const std::string chunked = raw_exchange(
      "POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "800\r\n" +
      std::string(0x800, 'a') + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.rfind("HTTP/1.1 413", 0), 0u) << chunked;
}

TEST_F(ServerTest, ServesBodiesAndKeepsConnectionsAlive) {
  // 1024 bytes is exactly max_content_length, so the limit itself is still accepted.
  const auto small =
      tavrin::testing::http_request(server->port(), "POST", "/api/echo", std::string(1024, 'b'));
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "{\"bytes\": 1024, \"method\": \"POST\"}\n");
  // Two requests on one connection; a POST without a length has no body and does not hang.
  const std::string answer = raw_exchange(
      "GET /api/echo HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /api/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.find("HTTP/1.1 200"), 0u);
  // Starts past the first status line, so a match means the second request was answered too.
  EXPECT_NE(answer.find("HTTP/1.1 200", 10), std::string::npos);
  EXPECT_NE(answer.find("{\"bytes\": 0, \"method\": \"POST\"}"), std::string::npos);
}

// The peer's address and the local port are asked of the socket once per connection: every
// request of a kept connection still carries them.
TEST_F(ServerTest, EveryRequestOfAKeptConnectionKnowsItsPeerAndPort) {
  const std::string answer = raw_exchange(
      "GET /api/peer HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /api/peer HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /api/peer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The port is taken from the running server because the system chose it at start.
  const std::string expected =
      "{\"remote\": \"127.0.0.1\", \"port\": " + std::to_string(server->port()) + "}";
  size_t count = 0;
  for (size_t at = answer.find(expected); at != std::string::npos;
       at = answer.find(expected, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u) << answer;
}

// Moves on by one character after each match, so overlapping occurrences would be counted as well.
size_t count_of(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++count;
  return count;
}

// Heads that a proxy in front and this server could frame differently, or that are malformed,
// are refused and the connection closes: a request hidden behind them is never answered.
TEST_F(ServerTest, RefusesAmbiguousOrMalformedHeadsAndCloses) {
  // A complete, valid request placed right behind each bad head. If the server read on after
  // refusing, or misjudged where the bad request ends, this one would get an answer of its own.
  const std::string hidden = "GET /api/echo HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string head;
    int status;
  };
  // The status tells the kinds apart. 501 is for a well-formed coding that is not supported, gzip
  // before the final chunked; chunked in any place but last, or twice, is 400. A readable HTTP
  // version other than those served is 505, while a misspelt protocol name is 400. Repeated
  // lengths are refused even when they agree. The last case has a valid head and fails later, at
  // the chunk size "zz", which is not hexadecimal.
  const Case cases[] = {
      {"POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       501},
      {"POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400},
      {"POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: identity\r\n\r\n0\r\n\r\n",
       400},
      {"POST /api/echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"GET /api/echo HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3x\r\n\r\nabc", 400},
      {"POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1, 1\r\n\r\na", 400},
      {"POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na",
       400},
      {"GET /api/echo HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400},
      {"GET /api/echo HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"GET /api/echo HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n folded\r\n\r\n", 400},
      {"GET /api/echo HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"GET /api/echo HTTP/1.2\r\nHost: x\r\n\r\n", 505},
      {"GET /api/echo HTTQ/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET  /api/echo HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
  };
  for (const auto& c : cases) {
    const std::string answer = raw_exchange(c.head + hidden);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u)
        << c.head << "\n---\n"
        << answer;
    EXPECT_NE(answer.find("Connection: Close\r\n"), std::string::npos) << c.head;
    // Exactly one status line in everything received before the close: the refusal, and nothing
    // for the hidden request.
    EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << c.head << "\n---\n" << answer;
  }
}

TEST_F(ServerTest, ReadsChunkedBodiesAndAnswersExpectContinue) {
  // Chunk sizes are hexadecimal: 3 bytes and then A, which is 10, make the 13 reported below. The
  // chunk extension and the trailer must not count as body.
  const std::string chunked = raw_exchange(
      "POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
      "\r\n3;name=value\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\n");
  EXPECT_EQ(chunked.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << chunked;
  EXPECT_NE(chunked.find("{\"bytes\": 13, \"method\": \"POST\"}"), std::string::npos) << chunked;

  auto socket = connect();
  send(socket,
       "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
       "Expect: 100-continue\r\n\r\n");
  // The client holds its body back until this interim answer comes, so the comparison can be
  // exact: the final answer cannot be written before "abcd" arrives.
  EXPECT_EQ(receive_until(socket, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  send(socket, "abcd");
  const std::string answer = receive_until(socket, "}\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("{\"bytes\": 4,"), std::string::npos) << answer;
}

TEST_F(ServerTest, AnAllocationFailureAnswers500AndTheServerGoesOn) {
  EXPECT_EQ(tavrin::testing::http_request(server->port(), "GET", "/api/exhausted").status, 500);
  EXPECT_EQ(tavrin::testing::http_request(server->port(), "GET", "/api/echo").status, 200);
}

// A client that sends its head a line at a time is cut off at the head's deadline, however
// often it sends.
TEST_F(ServerTest, TheRequestHeadHasATotalDeadline) {
  // Lines go out about every 200 ms, far more often than this one second, so a limit on each
  // single wait would never fire. The blank line that ends a head is never sent.
  ServerOptions options;
  options.head_timeout_seconds = 1;
  start(options);
  auto socket = connect();
  // The short receive timeout also sets the pace of the loop: each round sends one line and then
  // waits this long for an answer.
  socket.setReceiveTimeout(Poco::Timespan(0, 200'000));
  send(socket, "GET /api/echo HTTP/1.1\r\n");
  std::string answer;
  for (int line = 0; line < 3000 && answer.empty(); ++line) {
    try {
      // Sending can fail once the server has closed its side, though its answer may still be
      // waiting to be read, so the loop goes on to receive.
      send(socket, "X-Drip: " + std::to_string(line) + "\r\n");
    } catch (const Poco::Exception&) {
      // Closed after its answer.
    }
    try {
      answer = receive_until(socket, "}\n");
    } catch (const Poco::TimeoutException&) {
    } catch (const Poco::Exception& error) {
      FAIL() << error.displayText();
    }
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
}

// A body sent a byte at a time is cut off once it falls behind its pace, however often its
// bytes come: the pace counts the whole body, not the wait for each byte.
TEST_F(ServerTest, ABodyThatTricklesIsCutOffAtItsPace) {
  // One second of grace and then 1000 bytes a second, against a client that sends about 10 bytes a
  // second and would need some 100 seconds for its 1000 bytes.
  ServerOptions options;
  options.body_grace_seconds = 1;
  options.min_body_bytes_per_second = 1000;
  start(options);
  struct Case {
    const char* name;
    std::string head;
  };
  // The same body size framed both ways: 3e8 in hexadecimal is 1000. Pacing must hold for a
  // declared length and within a chunk alike.
  const Case cases[] = {
      {"length", "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{"},
      {"chunked",
       "POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n{"},
  };
  for (const Case& c : cases) {
    auto socket = connect();
    socket.setReceiveTimeout(Poco::Timespan(0, 100'000));
    send(socket, c.head);
    std::string answer;
    // A byte every 100 ms for at most 30 s; the pace allows the body little more than a second.
    for (int byte = 0; byte < 300 && answer.find("}\n") == std::string::npos; ++byte) {
      try {
        send(socket, " ");
      } catch (const Poco::Exception&) {
        // Closed after its answer.
      }
      try {
        answer += receive_until(socket, "}\n");
      } catch (const Poco::TimeoutException&) {
      } catch (const Poco::Exception& error) {
        FAIL() << c.name << ": " << error.displayText();
      }
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << c.name << ": " << answer;
    EXPECT_NE(answer.find("{\"error\": \"Request body not received in time.\"}"), std::string::npos)
        << c.name << ": " << answer;
  }
  // A fresh request after both cut-offs shows that the server goes on serving.
  EXPECT_EQ(tavrin::testing::http_request(server->port(), "GET", "/api/echo").status, 200);
}

// With every thread taken by bodies that trickle, a new client is served: the bodies that fell
// behind their pace give their threads up. Their own deadline is far beyond the test.
TEST_F(ServerTest, SlowBodiesGiveTheirThreadsUpWhenEveryThreadIsTaken) {
  // Three threads for three slow clients leave none free. The hour of grace keeps the ordinary
  // body deadline out of play, so the slow bodies can give way just through
  // shed_slow_body_after_ms.
  ServerOptions options;
  options.max_threads = 3;
  options.body_grace_seconds = 3600;
  options.min_body_bytes_per_second = 1000;
  options.shed_slow_body_after_ms = 200;
  start(options);
  // Holds the sockets for the whole test: destroying one would close its connection and free a
  // thread without the server's doing.
  std::vector<Poco::Net::StreamSocket> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(connect());
    send(slow.back(), "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{");
  }
  std::atomic<bool> done{false};
  // Keeps bytes coming on all three connections, so none of them looks idle. It stops when told
  // to, or after 300 rounds of 100 ms, about 30 seconds. Sends to a connection the server has
  // closed throw and are ignored.
  std::thread trickle([&] {
    for (int tick = 0; tick < 300 && !done; ++tick) {
      for (auto& socket : slow) {
        try {
          send(socket, " ");
        } catch (const Poco::Exception&) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto fresh = connect();
  fresh.setReceiveTimeout(Poco::Timespan(30, 0));
  std::string answer;
  // The exception is turned into text instead of leaving the test, because the trickle thread must
  // still be joined: destroying a joinable std::thread ends the whole program.
  try {
    send(fresh, "GET /api/echo HTTP/1.1\r\nHost: x\r\n\r\n");
    answer = receive_until(fresh, "}\n");
  } catch (const Poco::Exception& error) {
    answer = error.displayText();
  }
  done = true;
  trickle.join();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
}

// With every thread taken by kept-alive connections that wait, a new client is served: the
// longest waiting connection is closed to make room. Both time limits are far beyond the test.
// Many clients connecting at once queue for a moment while the server starts threads for them;
// as long as it can start more, no kept connection is closed to make room.
TEST_F(ServerTest, ClientsArrivingTogetherKeepTheirConnectionsWhileThreadsCanStart) {
  // Runs on the server that SetUp started with its default thread limits; just the port and body
  // size are set there.
  constexpr int kClients = 48;
  constexpr int kRounds = 5;
  std::atomic<int> ready{0};
  std::atomic<int> closed{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      // Each client waits here until all 48 threads have started, so their connections arrive
      // together and not one by one.
      ++ready;
      while (ready < kClients) std::this_thread::yield();
      Poco::Net::StreamSocket socket = connect();
      for (int round = 0; round < kRounds; ++round) {
        send(socket, "GET /api/echo HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string answer = receive_until(socket, "}\n");
        if (answer.rfind("HTTP/1.1 200 ", 0) == 0) ++answered;
        // A client told that its connection closes stops there, so its remaining rounds are
        // missing from `answered` as well.
        if (answer.find("Connection: Close") != std::string::npos) {
          ++closed;
          return;
        }
      }
    });
  }
  // The clients use the counters and this fixture by reference, so all must have finished before
  // the counts are read. In full that is 48 clients times 5 rounds, 240 answers.
  for (auto& client : clients) client.join();
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(answered, kClients * kRounds);
}

TEST_F(ServerTest, WaitingConnectionsMakeRoomWhenEveryThreadIsTaken) {
  // Three threads are all held by the three kept connections. With both time limits at an hour, a
  // new client can be served in time just by closing a waiting connection, and a
  // make_room_after_ms of 0 asks for that without delay.
  ServerOptions options;
  options.max_threads = 3;
  options.make_room_after_ms = 0;
  options.keep_alive_seconds = 3600;
  options.head_timeout_seconds = 3600;
  start(options);
  std::vector<Poco::Net::StreamSocket> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(connect());
    send(kept.back(), "GET /api/echo HTTP/1.1\r\nHost: x\r\n\r\n");
    // Each answer is awaited before the next connection opens, which fixes the order of waiting:
    // the first connection has waited longest.
    const std::string answer = receive_until(kept.back(), "}\n");
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    EXPECT_EQ(answer.find("Connection: Close"), std::string::npos) << answer;
  }
  for (int round = 0; round < 3; ++round) {
    const auto fresh = tavrin::testing::http_request(server->port(), "GET", "/api/echo");
    EXPECT_EQ(fresh.status, 200) << round;
  }
  // The first kept connection was the one closed.
  char byte;
  // receiveBytes returns 0 when the peer has closed in good order. On a connection still open it
  // would block and throw at the 60-second timeout.
  EXPECT_EQ(kept.front().receiveBytes(&byte, 1), 0);
}

}  // namespace
}  // namespace tavrin::http
