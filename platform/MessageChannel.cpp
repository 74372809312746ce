/*
 * Instance and SetInstance hand the process-wide MessageChannel to and from Seam<MessageChannel>,
 * so every caller reaches the channel last installed there.
 */
#include "platform/MessageChannel.h"

#include "platform/Seam.h"

namespace Velmora::Platform {

std::shared_ptr<MessageChannel> MessageChannel::Instance()
{
    return Seam<MessageChannel>::Get();
}

std::shared_ptr<MessageChannel> MessageChannel::SetInstance(std::shared_ptr<MessageChannel> instance)
{
    return Seam<MessageChannel>::Set(std::move(instance));
}

} // namespace Velmora::Platform
