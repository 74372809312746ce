/*
 * Looks resources up in the main bundle through CoreFoundation, releasing each object it creates
 * before returning.
 */
#include "platform/BundleResources.h"

#include <CoreFoundation/CoreFoundation.h>

namespace Velmora::Platform {
namespace {

class CFBundleResources final : public BundleResources {
public:
    std::string FindResource(const std::string& name) override
    {
        CFStringRef cfName = CFStringCreateWithCString(kCFAllocatorDefault, name.c_str(), kCFStringEncodingUTF8);
        // A name that is not valid UTF-8 fails to convert and finds nothing.
        if (!cfName)
            return std::string();
        CFURLRef url = CFBundleCopyResourceURL(CFBundleGetMainBundle(), cfName, nullptr, nullptr);
        CFRelease(cfName);
        if (!url)
            return std::string();
        // 256 bytes hold a path of at most 255 bytes plus its NUL; a longer path fails to convert
        // and gives "".
        UInt8 path[256];
        const Boolean converted = CFURLGetFileSystemRepresentation(url, true, path, sizeof(path));
        CFRelease(url);
        return converted ? std::string(reinterpret_cast<const char*>(path)) : std::string();
    }
};

} // namespace

std::shared_ptr<BundleResources> BundleResources::CreateDefault()
{
    return std::make_shared<CFBundleResources>();
}

} // namespace Velmora::Platform
