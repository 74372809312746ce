#pragma once

#include "platform/BundleResources.h"

namespace Velmora::Platform {

// Linux has no bundles: a resource is a file next to the executable, or in "../Resources/"
// beside it (the bundle layout: Contents/MacOS/updater and Contents/Resources/).
class LinuxBundleResources final : public BundleResources {
public:
    // executablePath: "" means the running executable.
    explicit LinuxBundleResources(std::string executablePath = std::string());

    std::string FindResource(const std::string& name) override;

private:
    std::string m_executablePath;
};

} // namespace Velmora::Platform
