/*
 * Checks, installs and uses the install helper through IPCClient. Each request is tried up to five
 * times, stopping at the first success, and every try, the successful one included, is followed by
 * a 100 ms pause. Every try may reconnect, because connectFirst is true.
 */
#include "ipc/InstallHelperClient.h"

#include "basictools/xml_tools/PlistFile.h"
#include "ipc/IPCClient.h"
#include "platform/BundleResources.h"
#include "platform/HelperBlesser.h"

#include <chrono>
#include <thread>

namespace Velmora::IPC {
namespace {

constexpr int kAttempts = 5;
constexpr auto kPauseAfterAttempt = std::chrono::milliseconds(100);
constexpr unsigned int kVersionReplyTimeoutMs = 30;

} // namespace

bool InstallHelperNeedsBlessing()
{
    std::string version;
    {
        // Scoped so this client disconnects before the bundle is read. Each version wait is
        // limited to 30 ms, and only a service run by the administrator is accepted.
        IPCClient client(kUpdaterSourceName, kInstallHelperServiceName, nullptr, kVersionReplyTimeoutMs, true, true);
        IPCErrorCode result(IPCErrorCode::UnknownError);
        for (int attempt = 0; attempt < kAttempts && result.IsError(); ++attempt) {
            result = Request(client, kGetVersionRequest, version, true);
            std::this_thread::sleep_for(kPauseAfterAttempt);
        }
        if (result.IsError())
            return true;
    }

    const std::string path = Platform::BundleResources::Instance()->FindResource(kInstallHelperInfoResource);
    if (path.empty())
        return true;
    const PlistFile plist(path);
    // An unreadable property list gives an empty expected version, which matches only an empty
    // reply.
    const std::string expected = plist.IsValid() ? GetBundleVersion(plist) : std::string();
    return expected != version;
}

bool BlessInstallHelper()
{
    return Platform::HelperBlesser::Instance()->Bless(kInstallHelperLabel);
}

bool RunWithInstallHelper(const std::string& commandLine)
{
    if (InstallHelperNeedsBlessing() && !BlessInstallHelper())
        return false;

    // Timeout 0: each try waits for the command's reply without limit.
    IPCClient client(kUpdaterSourceName, kInstallHelperServiceName, nullptr, 0, true, true);
    IPCErrorCode result(IPCErrorCode::UnknownError);
    std::string reply;
    for (int attempt = 0; attempt < kAttempts && result.IsError(); ++attempt) {
        result = Request(client, kRunRequestPrefix + commandLine, reply, true);
        std::this_thread::sleep_for(kPauseAfterAttempt);
    }
    // A reply other than exactly "ok" counts as failure, even when the exchange itself worked.
    return !result.IsError() && reply == kRunSucceededReply;
}

} // namespace Velmora::IPC
