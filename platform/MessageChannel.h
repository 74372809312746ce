#pragma once

#include "platform/MessageConnection.h"

#include <memory>
#include <string>

namespace Velmora::Platform {

// Creates connections to named services (Mach services on macOS).
// Thread safety: CreateConnection may be called from any thread.
class MessageChannel {
public:
    virtual ~MessageChannel() = default;

    static std::shared_ptr<MessageChannel> Instance();
    static std::shared_ptr<MessageChannel> SetInstance(std::shared_ptr<MessageChannel> instance);
    static std::shared_ptr<MessageChannel> CreateDefault();

    // A new, not yet resumed connection to machServiceName. With privileged set, only a service
    // run by the system's administrator is accepted; any other reports kConnectionInvalid.
    virtual std::unique_ptr<MessageConnection> CreateConnection(const std::string& machServiceName, bool privileged) = 0;
};

} // namespace Velmora::Platform
