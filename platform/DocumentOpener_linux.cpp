#include "platform/DocumentOpener.h"

#include "platform/ProcessRunner.h"

namespace Velmora::Platform {
namespace {

// xdg-open has no way to wait: it returns as soon as it has handed the file to the application,
// so here "opened" means started, not quit.
class XdgDocumentOpener final : public DocumentOpener {
public:
    XdgDocumentOpener() : DocumentOpener("xdg-open") {}

    int Open(const std::string& path) override
    {
        ProcessRunner::Options options;
        options.searchPath = GetToolPath().find('/') == std::string::npos;
        return ProcessRunner::Run({GetToolPath(), path}, options);
    }
};

} // namespace

std::shared_ptr<DocumentOpener> DocumentOpener::CreateDefault()
{
    return std::make_shared<XdgDocumentOpener>();
}

} // namespace Velmora::Platform
