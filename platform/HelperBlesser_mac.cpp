/*
 * Blesses the helper on macOS through the Security and ServiceManagement frameworks. An
 * authorization is created, and the right to bless a privileged helper is copied into it with
 * interaction allowed, so the system may prompt the user. Only when that right is granted does
 * SMJobBless run for the label in the system launchd domain. The authorization is freed on every
 * path after it was created.
 */
#include "platform/HelperBlesser.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Authorization.h>
#include <ServiceManagement/ServiceManagement.h>

namespace Velmora::Platform {
namespace {

// SMJobBless copies the helper from the application bundle into the system launchd domain and
// loads it; the user is asked for an administrator's consent first.
class SMJobBlessHelperBlesser final : public HelperBlesser {
public:
    bool Bless(const std::string& label) override
    {
        AuthorizationRef authorization = nullptr;
        // If no authorization can be created, Bless returns false without asking the user
        // anything.
        if (AuthorizationCreate(nullptr, kAuthorizationEmptyEnvironment, kAuthorizationFlagDefaults, &authorization) != errAuthorizationSuccess)
            return false;

        AuthorizationItem item = {kSMRightBlessPrivilegedHelper, 0, nullptr, 0};
        AuthorizationRights rights = {1, &item};
        // InteractionAllowed lets the system show its consent prompt, and ExtendRights lets a
        // successful prompt grant the right.
        const AuthorizationFlags flags = kAuthorizationFlagDefaults | kAuthorizationFlagInteractionAllowed
            | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;
        bool blessed = false;
        // A refused or cancelled prompt skips SMJobBless, so blessed stays false.
        if (AuthorizationCopyRights(authorization, &rights, kAuthorizationEmptyEnvironment, flags, nullptr) == errAuthorizationSuccess) {
            CFStringRef cfLabel = CFStringCreateWithCString(kCFAllocatorDefault, label.c_str(), kCFStringEncodingUTF8);
            CFErrorRef error = nullptr;
            blessed = SMJobBless(kSMDomainSystemLaunchd, cfLabel, authorization, &error);
            // The error is only released here, not logged.
            if (error)
                CFRelease(error);
            CFRelease(cfLabel);
        }
        AuthorizationFree(authorization, kAuthorizationFlagDefaults);
        return blessed;
    }
};

} // namespace

std::shared_ptr<HelperBlesser> HelperBlesser::CreateDefault()
{
    return std::make_shared<SMJobBlessHelperBlesser>();
}

} // namespace Velmora::Platform
