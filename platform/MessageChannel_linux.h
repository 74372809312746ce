#pragma once

#include "platform/MessageChannel.h"

#include <string>

namespace Velmora::Platform {

// Stand-in for XPC on Linux: a Unix stream socket per Mach service, at
// ServiceSocketPath(run folder, Mach service name), carrying MessageFrame frames. Each connection
// has one reader thread that plays the XPC queue: it reads replies and messages and runs every
// handler. The privileged flag checks that the listening process runs as root (SO_PEERCRED).
class SocketMessageChannel final : public MessageChannel {
public:
    static constexpr const char* kDefaultRunFolder = "/var/run";

    explicit SocketMessageChannel(std::string runFolder = kDefaultRunFolder);

    const std::string& GetRunFolder() const { return m_runFolder; }

    std::unique_ptr<MessageConnection> CreateConnection(const std::string& machServiceName, bool privileged) override;

private:
    std::string m_runFolder;
};

} // namespace Velmora::Platform
