// One e-mail over SMTP for every sender of the engine (alert notifications, e-mail
// destinations): implicit TLS, or a plain connection upgraded with STARTTLS, or plain; an
// optional login; one message. Certificates are verified against the platform's trust store.
// Holds nothing; safe from any thread.
#pragma once

#include <Poco/Net/MailMessage.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::engine {

struct SmtpConnection {
  std::string host;
  int64_t port = 587;
  bool use_ssl = false;  // implicit TLS from the first byte
  bool use_tls = true;   // STARTTLS on a plain connection; a server that offers none fails
  std::string username;  // a login is made when not empty
  std::string password;
  int64_t timeout_seconds = 30;  // the connect and every single exchange
  // A login over a connection that is neither TLS nor upgraded sends the password in the clear;
  // it is refused unless the caller allows it.
  bool allow_plain_login = false;
};

// Sends the message; every failure (connecting, TLS, the server's refusals, a plain login that
// is not allowed) is thrown, as a Poco exception or std::invalid_argument.
void send_smtp_mail(const SmtpConnection& connection, Poco::Net::MailMessage& mail);

// The text with every line ended by CR LF, as SMTP carries it: a bare LF (or CR) on the wire is
// refused by careful servers.
std::string smtp_lines(std::string_view text);

}  // namespace tavrin::engine
