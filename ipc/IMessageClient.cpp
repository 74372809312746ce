/*
 * The default source-name setter, and Request, which sends a request needing a reply and waits for
 * it only when the send succeeded.
 */
#include "ipc/IMessageClient.h"

namespace Velmora::IPC {

void IMessageClient::SetSourceName(const std::string& sourceName)
{
    m_sourceName = sourceName;
}

IPCErrorCode Request(IMessageClient& client, const std::string& request, std::string& reply, bool connectFirst)
{
    const IPCErrorCode sent = client.SendWithReply(request, connectFirst);
    if (sent.IsError())
        return sent;
    return client.ReceiveReply(reply);
}

} // namespace Velmora::IPC
