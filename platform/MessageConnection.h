#pragma once

#include "platform/Message.h"

#include <functional>

namespace Velmora::Platform {

enum class eChannelEvent {
    kMessage,               // a dictionary arrived (a reply, or a message the server sent)
    kConnectionInvalid,     // the connection is finished: cancelled, refused, or closed
    kConnectionInterrupted, // the peer went away while a request was outstanding
    kTerminationImminent,   // the system is about to end this process
};

struct ChannelEvent {
    eChannelEvent type = eChannelEvent::kConnectionInvalid;
    Message message; // for kMessage only
};

// A connection to one named service: an XPC Mach-service connection on macOS, a local stream
// socket on Linux.
// Threads: the event handler and every reply handler run on the connection's own queue (on
// Linux its one reader thread), one at a time, never on the caller's thread. Send,
// SendWithReply and Cancel may be called from any thread, Cancel from a handler too. Handlers
// must not throw and must not destroy the connection.
class MessageConnection {
public:
    using Handler = std::function<void(const ChannelEvent&)>;

    // Cancels the connection. The Linux connection has run every handler that was still due
    // when its destructor returns; with XPC late handlers may still run, so they must keep what
    // they touch alive themselves.
    virtual ~MessageConnection() = default;

    // Set once, before Resume(): receives messages the server sends on its own and errors.
    virtual void SetEventHandler(Handler handler) = 0;
    // Starts the connection. A service that cannot be reached reports kConnectionInvalid.
    virtual void Resume() = 0;
    // Sends without asking for a reply; dropped when the connection is finished.
    virtual void Send(const Message& message) = 0;
    // Sends and calls replyHandler exactly once: with the reply (kMessage), or with
    // kConnectionInterrupted / kConnectionInvalid when none can come.
    virtual void SendWithReply(const Message& message, Handler replyHandler) = 0;
    // Finishes the connection: outstanding reply handlers and then the event handler receive
    // kConnectionInvalid. Later sends fail the same way.
    virtual void Cancel() = 0;
};

} // namespace Velmora::Platform
