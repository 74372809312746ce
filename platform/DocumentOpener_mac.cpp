#include "platform/DocumentOpener.h"

#include "platform/ProcessRunner.h"

namespace Velmora::Platform {
namespace {

// "open -W" waits until the application that opened the file quits.
class OpenDocumentOpener final : public DocumentOpener {
public:
    OpenDocumentOpener() : DocumentOpener("/usr/bin/open") {}

    int Open(const std::string& path) override { return ProcessRunner::Run({GetToolPath(), "-W", path}); }
};

} // namespace

std::shared_ptr<DocumentOpener> DocumentOpener::CreateDefault()
{
    return std::make_shared<OpenDocumentOpener>();
}

} // namespace Velmora::Platform
