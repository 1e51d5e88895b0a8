/*
 * Runs a real slapd for the length of a test. The constructor writes slapd.conf and an LDIF file
 * into a temporary directory, loads the entries with slapadd, then starts slapd on a reserved port
 * and waits until it accepts connections. That order matters, since slapadd fills the database
 * files directly and has to finish before the server opens them. All files live under dir_, and
 * the destructor stops the process before that directory goes.
 */
#include "slapd_server.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/ports.h"
#include "support/self_signed.h"

namespace tavrin::web::testing {

namespace {

constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kSlapadd = "/usr/sbin/slapadd";

// Two people (one with a group and a role attribute), a service account, and a decoy entry at the
// top of the tree with attributes of its own.
constexpr const char* kDirectory = R"(dn: dc=example,dc=test
objectClass: dcObject
objectClass: organization
o: Example
dc: example
description: top of the tree

dn: cn=reader,dc=example,dc=test
objectClass: person
cn: reader
sn: reader
userPassword: reader-secret

dn: ou=people,dc=example,dc=test
objectClass: organizationalUnit
ou: people

dn: uid=john,ou=people,dc=example,dc=test
objectClass: inetOrgPerson
uid: john
cn: John Smith
sn: Smith
displayName: John Smith
mail: john@example.test
businessCategory: cn=HL7-Admins,ou=groups,dc=example,dc=test
businessCategory: cn=Staff,ou=groups,dc=example,dc=test
userPassword: john-pass

dn: uid=mary,ou=people,dc=example,dc=test
objectClass: inetOrgPerson
uid: mary
cn: Mary Jones
sn: Jones
mail: mary@example.test
employeeType: Operator
userPassword: mary-pass
)";

// The stream is closed on return, so the programs started later read the complete file.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

}  // namespace

bool SlapdServer::available() {
  // Both programs are needed: one loads the entries, the other serves them.
  return std::filesystem::exists(kSlapd) && std::filesystem::exists(kSlapadd);
}

SlapdServer::SlapdServer(bool with_tls) {
  const auto root = dir_.path();
  // The mdb backend does not create its directory, so it has to exist before slapadd runs.
  std::filesystem::create_directories(root / "db");
  std::string conf =
      "include /etc/ldap/schema/core.schema\n"
      "include /etc/ldap/schema/cosine.schema\n"
      "include /etc/ldap/schema/inetorgperson.schema\n"
      "include /etc/ldap/schema/nis.schema\n"
      "pidfile " +
      (root / "slapd.pid").string() +
      "\n"
      "modulepath /usr/lib/ldap\n"
      "moduleload back_mdb\n";
  // The TLS directives are global settings and must come before the "database" line, after which
  // directives belong to that database.
  if (with_tls) {
    if (!tavrin::testing::write_self_signed((root / "cert.pem").string(),
                                            (root / "key.pem").string())) {
      throw std::runtime_error("cannot make the test certificate");
    }
    conf += "TLSCertificateFile " + (root / "cert.pem").string() + "\n";
    conf += "TLSCertificateKeyFile " + (root / "key.pem").string() + "\n";
  }
  conf +=
      "database mdb\n"
      "maxsize 10485760\n"
      "suffix \"dc=example,dc=test\"\n"
      "rootdn \"cn=admin,dc=example,dc=test\"\n"
      "directory " +
      (root / "db").string() + "\n";
  write_file(root / "slapd.conf", conf);
  write_file(root / "directory.ldif", kDirectory);

  tavrin::testing::ServerProcess load(
      kSlapadd, {"-f", (root / "slapd.conf").string(), "-l", (root / "directory.ldif").string()},
      {});
  const auto loaded = load.wait(std::chrono::minutes(2));
  if (loaded.exit_code != 0) throw std::runtime_error("slapadd failed: " + loaded.stderr_text);

  port_ = tavrin::testing::reserved_port();
  // With -d, even at level 0, slapd stays in the foreground instead of detaching, so process_
  // refers to the server itself and can stop it.
  process_ = std::make_unique<tavrin::testing::ServerProcess>(
      kSlapd,
      std::vector<std::string>{"-f", (root / "slapd.conf").string(), "-h",
                               "ldap://127.0.0.1:" + std::to_string(port_) + "/", "-d", "0"},
      std::map<std::string, std::string>{});
  // If this throws, ~SlapdServer does not run, and cleanup is left to the destructors of the
  // members already built.
  if (!process_->wait_for_port(port_, std::chrono::minutes(1))) {
    throw std::runtime_error("slapd did not start: " + process_->stderr_text());
  }
}

SlapdServer::~SlapdServer() {
  if (process_) process_->stop(std::chrono::seconds(30));
}

std::string SlapdServer::uri() const { return "ldap://127.0.0.1:" + std::to_string(port_); }

// The path is formed in either mode, but the file exists only if the server was built with
// with_tls.
std::string SlapdServer::certificate_file() const { return (dir_.path() / "cert.pem").string(); }

}  // namespace tavrin::web::testing
