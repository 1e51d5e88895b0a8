/*
 * Delivers one e-mail over a socket opened here, and turns text into CR LF form for callers that
 * build a message. The socket is connected under a stop watch, then either wrapped in TLS at once
 * or given to a session that can upgrade it with STARTTLS. Both paths end in one helper that logs
 * in if asked and sends. Sending does not call smtp_lines itself.
 */
#include "engine/net/smtp_client.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/SMTPClientSession.h>
#include <Poco/Net/SecureSMTPClientSession.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <optional>
#include <stdexcept>

#include "engine/net/tls_client.h"
#include "platform/stop_token.h"

namespace tavrin::engine {

std::string smtp_lines(std::string_view text) {
  std::string out;
  // Leaves room for one added byte in 16; a text with shorter lines only makes the string grow
  // again.
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A CR takes a directly following LF with it, so "a\r\nb\rc\nd" becomes four lines parted by
    // CR LF, and text already in that form comes out unchanged.
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

void send_smtp_mail(const SmtpConnection& connection, Poco::Net::MailMessage& mail) {
  if (connection.port <= 0 || connection.port > 65535) {
    throw std::invalid_argument("Invalid SMTP port: " + std::to_string(connection.port));
  }
  // Zero or a negative timeout falls back to 30 seconds.
  const Poco::Timespan timeout(
      static_cast<long>(connection.timeout_seconds > 0 ? connection.timeout_seconds : 30), 0);
  const Poco::Net::SocketAddress address(connection.host,
                                         static_cast<Poco::UInt16>(connection.port));
  auto login_and_send = [&](Poco::Net::SMTPClientSession& session, bool secured) {
    if (!connection.username.empty()) {
      if (!secured && !connection.allow_plain_login) {
        throw std::invalid_argument(
            "SMTP login refused over a connection without TLS; enable use_ssl or use_tls.");
      }
      session.login(Poco::Net::SMTPClientSession::AUTH_LOGIN, connection.username,
                    connection.password);
    }
    session.sendMessage(mail);
  };
  // The connection is made here, so that a stop of the process can cut it from its first byte
  // (TLS is laid over it once it is open).
  std::optional<platform::CutOnStop> cut;
  Poco::Net::StreamSocket socket = platform::connect_cut_on_stop(address, timeout, cut);
  // use_ssl wins when both switches are set, which is common because use_tls is on by default.
  if (connection.use_ssl) {
    Poco::Net::SecureStreamSocket secure = Poco::Net::SecureStreamSocket::attach(
        socket, connection.host, tls_client_context(connection.host));
    Poco::Net::SMTPClientSession session(secure);
    session.setTimeout(timeout);
    session.login();
    login_and_send(session, true);
    cut.reset();
    session.close();
    return;
  }
  Poco::Net::SecureSMTPClientSession session(socket);
  session.setTimeout(timeout);
  session.login();
  if (connection.use_tls) {
    if (!session.startTLS(tls_client_context(connection.host))) {
      throw Poco::Net::SMTPException("The SMTP server does not offer STARTTLS");
    }
    // After the upgrade the greeting must be repeated inside TLS, because what the server
    // announced before STARTTLS no longer counts.
    session.login();
  }
  login_and_send(session, connection.use_tls);
  cut.reset();
  session.close();
}

}  // namespace tavrin::engine
