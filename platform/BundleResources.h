#pragma once

#include <memory>
#include <string>

namespace Velmora::Platform {

// Resources of the running application's bundle.
// Thread safety: FindResource may be called from any thread.
class BundleResources {
public:
    virtual ~BundleResources() = default;

    static std::shared_ptr<BundleResources> Instance();
    static std::shared_ptr<BundleResources> SetInstance(std::shared_ptr<BundleResources> instance);
    static std::shared_ptr<BundleResources> CreateDefault();

    // The file-system path of the named resource, or "" when the bundle has none (or, on macOS,
    // when its path does not fit in 255 bytes of UTF-8).
    virtual std::string FindResource(const std::string& name) = 0;
};

} // namespace Velmora::Platform
