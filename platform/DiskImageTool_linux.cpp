#include "platform/DiskImageTool.h"

#include "platform/ProcessRunner.h"

namespace Velmora::Platform {
namespace {

// Nothing is really mounted here: the stand-in tool made the folder, so it removes it again
// ("tool detach -force <mountPoint>", the form hdiutil itself accepts).
class StandInDiskImageTool final : public DiskImageTool {
public:
    int Detach(const std::string& mountPoint) override
    {
        return ProcessRunner::Run({GetToolPath(), "detach", "-force", mountPoint});
    }
};

} // namespace

std::shared_ptr<DiskImageTool> DiskImageTool::CreateDefault()
{
    return std::make_shared<StandInDiskImageTool>();
}

} // namespace Velmora::Platform
