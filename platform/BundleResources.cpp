/*
 * Instance and SetInstance delegate to the Seam for BundleResources, which holds the process-wide
 * instance.
 */
#include "platform/BundleResources.h"

#include "platform/Seam.h"

namespace Velmora::Platform {

std::shared_ptr<BundleResources> BundleResources::Instance()
{
    return Seam<BundleResources>::Get();
}

std::shared_ptr<BundleResources> BundleResources::SetInstance(std::shared_ptr<BundleResources> instance)
{
    return Seam<BundleResources>::Set(std::move(instance));
}

} // namespace Velmora::Platform
