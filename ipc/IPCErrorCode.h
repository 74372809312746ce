#pragma once

#include <string>

namespace Velmora::IPC {

// The outcome of a helper-channel operation. Values compare by code only.
class IPCErrorCode {
public:
    enum : int {
        NoError = 0,
        UnknownError = 1,
        ConnectionFailed = 2,
        Timeout = 3,
        OperationInProgress = 4,
        NoMessageSent = 5,
        MalformedMessage = 6,
    };

    IPCErrorCode(int code = NoError, std::string detail = std::string()) : m_code(code), m_detail(std::move(detail)) {}
    virtual ~IPCErrorCode() = default;

    int GetCode() const { return m_code; }
    const std::string& GetDetail() const { return m_detail; }
    bool IsError() const { return m_code != NoError; }

    // The table text of codes 1 to 6; "" for any other code, NoError included.
    std::string GetText() const;
    // GetText() followed by the detail text.
    std::string GetTextWithDetail() const;

    bool operator==(const IPCErrorCode& other) const { return m_code == other.m_code; }
    bool operator!=(const IPCErrorCode& other) const { return m_code != other.m_code; }

private:
    int m_code;
    std::string m_detail;
};

} // namespace Velmora::IPC
