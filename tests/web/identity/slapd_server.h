// A real OpenLDAP server for the directory sign-in tests: a temporary configuration and a small
// directory loaded with slapadd, served by slapd on a free port of 127.0.0.1, optionally with a
// certificate made for the test (StartTLS).
#pragma once

#include <memory>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tavrin::web::testing {

class SlapdServer {
 public:
  static constexpr const char* kBaseDn = "dc=example,dc=test";
  static constexpr const char* kServiceDn = "cn=reader,dc=example,dc=test";
  static constexpr const char* kServicePassword = "reader-secret";

  // Whether slapd and slapadd are installed here.
  static bool available();

  // Throws when the server does not start.
  explicit SlapdServer(bool with_tls);
  ~SlapdServer();

  // "ldap://127.0.0.1:<port>" (the certificate names 127.0.0.1; the client library checks the
  // machine's own host name in place of "localhost").
  std::string uri() const;
  // The PEM file of the server's certificate, to be trusted by the client.
  std::string certificate_file() const;

 private:
  tavrin::testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<tavrin::testing::ServerProcess> process_;
};

}  // namespace tavrin::web::testing
