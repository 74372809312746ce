#include "platform/SystemVersion.h"

#import <Foundation/Foundation.h>

namespace Velmora {
namespace Platform {

std::string GetSystemVersion()
{
    @autoreleasepool {
        NSProcessInfo* info = [NSProcessInfo processInfo];
        // operatingSystemVersion appeared in 10.10; older systems only have the property list.
        if ([info respondsToSelector:@selector(operatingSystemVersion)]) {
            const NSOperatingSystemVersion version = [info operatingSystemVersion];
            return std::to_string(version.majorVersion) + "." + std::to_string(version.minorVersion) + "." +
                   std::to_string(version.patchVersion);
        }
    }
    return ReadSystemVersionPlist(GetSystemVersionPlistPath());
}

} // namespace Platform
} // namespace Velmora
