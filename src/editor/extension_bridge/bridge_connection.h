// The bridge's side of the conversation with the companion browser extension: every HTTP request
// to a bridge port (whatever its path) is admitted or refused before any WebSocket exists (403
// "forbidden" for an Origin that is neither allowed, nor pairable, nor repairable; 503 "busy"
// with 8 connections open; 400 "expected websocket" for anything but a WebSocket handshake), and
// an admitted one runs the frame loop: "hello"/"welcome" with the connection token, "ping"/"pong",
// "open-hl7"/"opened", "edited-hl7" when the editor has returned the edit, and "error" frames.
//
// One thread per connection runs its loop and is the only one that writes to its socket. The
// size cap is enforced on each frame's declared length before its payload is read, so a message
// over the cap is never buffered; it ends the connection. So does a frame the client did not
// mask (close code 1002), a ping left unanswered (1001), and the bridge being switched off
// (1001).
#pragma once

#include <Poco/Net/HTTPRequestHandlerFactory.h>

namespace tavrin::editor {

class ExtensionBridgeService;

// The handlers of one bridge server; the service must outlive every connection they serve.
Poco::Net::HTTPRequestHandlerFactory::Ptr make_bridge_handler_factory(
    ExtensionBridgeService& service);

}  // namespace tavrin::editor
