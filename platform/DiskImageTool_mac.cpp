#include "platform/DiskImageTool.h"

#include "platform/ProcessRunner.h"

namespace Velmora::Platform {
namespace {

// hdiutil attaches; a forced umount detaches. The mount point is passed as one argument, never
// through a shell.
class HdiutilDiskImageTool final : public DiskImageTool {
public:
    int Detach(const std::string& mountPoint) override
    {
        return ProcessRunner::Run({"/sbin/umount", "-f", mountPoint});
    }
};

} // namespace

std::shared_ptr<DiskImageTool> DiskImageTool::CreateDefault()
{
    return std::make_shared<HdiutilDiskImageTool>();
}

} // namespace Velmora::Platform
