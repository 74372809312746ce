#pragma once

#include "ipc/IMessageClient.h"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace Velmora::Platform {
class MessageChannel;
class MessageConnection;
} // namespace Velmora::Platform

namespace Velmora::IPC {

// Client side of the channel to a named service ("com.Velmora." + service name). Messages are
// dictionaries {"source": source name (string), "message": text (data, no terminating NUL)};
// a reply's text is its "message" data, or empty when it has none.
//
// Threads: one caller thread (the install thread) uses a client. The connection's handlers run
// on the channel's queue: the event handler clears the connected flag (atomic) and passes
// messages the server sends on its own to the message handler; each reply handler writes the
// reply text and then fulfils that request's promise, so the caller reads the text only after
// the future is ready. Handlers reach the state through weak pointers, so a late handler never
// touches a destroyed client.
class IPCClient final : public IMessageClient {
public:
    using MessageHandler = std::function<void(const std::string&)>;

    static constexpr const char* kServiceNamePrefix = "com.Velmora.";

    // replyTimeoutMs 0 waits for replies without limit. privileged accepts only a service run
    // by the administrator. connectNow connects at once (its result is ignored). channel: the
    // platform channel to use; null means the process-wide one.
    IPCClient(const std::string& sourceName, const std::string& serviceName, MessageHandler messageHandler,
        unsigned int replyTimeoutMs, bool privileged, bool connectNow,
        std::shared_ptr<Platform::MessageChannel> channel = nullptr);
    // Disconnects: cancels the connection and waits for a pending reply and for the
    // invalidation (at most about 100 ms) before releasing it.
    ~IPCClient() override;

    IPCClient(const IPCClient&) = delete;
    IPCClient& operator=(const IPCClient&) = delete;

    IPCErrorCode Send(const std::string& message, bool connectFirst) override;
    IPCErrorCode SendWithReply(const std::string& message, bool connectFirst) override;
    // With a timeout, a reply that does not come in time cancels the connection and gives
    // ConnectionFailed; reply is then left untouched.
    IPCErrorCode ReceiveReply(std::string& reply) override;
    std::pair<IPCErrorCode, bool> Connect() override;
    IPCErrorCode Reconnect() override;

private:
    struct State;

    void Disconnect();

    std::shared_ptr<Platform::MessageChannel> m_channel;
    std::shared_ptr<State> m_state;
};

} // namespace Velmora::IPC
