/*
 * The process-wide DiskImageTool accessors, and the attach step shared by all platforms, which
 * runs the configured tool through ProcessRunner.
 */
#include "platform/DiskImageTool.h"

#include "platform/ProcessRunner.h"
#include "platform/Seam.h"

namespace Velmora::Platform {

std::shared_ptr<DiskImageTool> DiskImageTool::Instance()
{
    return Seam<DiskImageTool>::Get();
}

std::shared_ptr<DiskImageTool> DiskImageTool::SetInstance(std::shared_ptr<DiskImageTool> instance)
{
    return Seam<DiskImageTool>::Set(std::move(instance));
}

// For example, the default tool with a.dmg and /Volumes/updatemanager-2 gives /usr/bin/hdiutil
// attach a.dmg -mountpoint /Volumes/updatemanager-2.
std::vector<std::string> DiskImageTool::AttachCommand(const std::string& image, const std::string& mountPoint) const
{
    return {m_toolPath, "attach", image, "-mountpoint", mountPoint};
}

int DiskImageTool::Attach(const std::string& image, const std::string& mountPoint)
{
    return ProcessRunner::Run(AttachCommand(image, mountPoint));
}

} // namespace Velmora::Platform
