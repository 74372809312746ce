/*
 * Instance and SetInstance delegate to the Seam for DocumentOpener, which holds the process-wide
 * opener.
 */
#include "platform/DocumentOpener.h"

#include "platform/Seam.h"

namespace Velmora::Platform {

std::shared_ptr<DocumentOpener> DocumentOpener::Instance()
{
    return Seam<DocumentOpener>::Get();
}

std::shared_ptr<DocumentOpener> DocumentOpener::SetInstance(std::shared_ptr<DocumentOpener> instance)
{
    return Seam<DocumentOpener>::Set(std::move(instance));
}

} // namespace Velmora::Platform
