/*
 * Instance and SetInstance hand the process-wide HelperBlesser to and from Seam<HelperBlesser>, so
 * callers reach whichever blesser was last installed there.
 */
#include "platform/HelperBlesser.h"

#include "platform/Seam.h"

namespace Velmora::Platform {

std::shared_ptr<HelperBlesser> HelperBlesser::Instance()
{
    return Seam<HelperBlesser>::Get();
}

std::shared_ptr<HelperBlesser> HelperBlesser::SetInstance(std::shared_ptr<HelperBlesser> instance)
{
    return Seam<HelperBlesser>::Set(std::move(instance));
}

} // namespace Velmora::Platform
