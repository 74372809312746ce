#pragma once

#include "ipc/IPCErrorCode.h"

#include <string>
#include <utility>

namespace Velmora::IPC {

// A client of one named service that sends text messages and receives text replies.
class IMessageClient {
public:
    IMessageClient(std::string sourceName, std::string serviceName)
        : m_sourceName(std::move(sourceName)), m_serviceName(std::move(serviceName))
    {
    }
    virtual ~IMessageClient() = default;

    // The name sent as "source" with every message.
    virtual void SetSourceName(const std::string& sourceName);

    // Sends message without asking for a reply; with connectFirst, connects when not connected.
    virtual IPCErrorCode Send(const std::string& message, bool connectFirst) = 0;
    // Sends message asking for a reply, which ReceiveReply then collects. Only one reply may
    // be pending at a time (OperationInProgress otherwise).
    virtual IPCErrorCode SendWithReply(const std::string& message, bool connectFirst) = 0;
    // Waits for the pending reply and fills reply with its text; NoMessageSent when no reply is
    // pending.
    virtual IPCErrorCode ReceiveReply(std::string& reply) = 0;
    // Connects when not connected; the flag tells whether a new connection was made.
    virtual std::pair<IPCErrorCode, bool> Connect() = 0;
    // Drops any connection and makes a new one.
    virtual IPCErrorCode Reconnect() = 0;

    const std::string& GetSourceName() const { return m_sourceName; }
    const std::string& GetServiceName() const { return m_serviceName; }

protected:
    std::string m_sourceName;
    std::string m_serviceName;
};

// SendWithReply, then ReceiveReply: the first error, or the reply's outcome.
IPCErrorCode Request(IMessageClient& client, const std::string& request, std::string& reply, bool connectFirst);

} // namespace Velmora::IPC
