/*
 * Maps each error code to its fixed English text. GetTextWithDetail appends the detail directly,
 * adding no separator; ConnectionFailed's text ends in a space for that.
 */
#include "ipc/IPCErrorCode.h"

namespace Velmora::IPC {

std::string IPCErrorCode::GetText() const
{
    switch (m_code) {
    case UnknownError:
        return "Unknown error.";
    case ConnectionFailed:
        return "Connection to server process failed. ";
    case Timeout:
        return "Timeout while waiting for a reply.";
    case OperationInProgress:
        return "Another operation is in progress.";
    case NoMessageSent:
        return "Tried to receive a reply but not message was sent.";
    case MalformedMessage:
        return "The received message is malformed.";
    default:
        return std::string();
    }
}

std::string IPCErrorCode::GetTextWithDetail() const
{
    return GetText() + m_detail;
}

} // namespace Velmora::IPC
