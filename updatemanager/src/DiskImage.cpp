/*
 * Attaches and detaches disk images through the platform's disk-image tool. A call counts as
 * successful only when the tool returns 0 and the mount point then exists (after attaching) or is
 * gone (after detaching). File-system errors are caught and logged in the mount and unmount
 * functions, while UniquePath lets them reach its caller. Each existence test uses the link
 * itself, not its target.
 */
#include "updatemanager/src/DiskImage.h"

#include "basictools/logger/CLog.h"
#include "platform/DiskImageTool.h"
#include "platform/ProcessRunner.h"

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;

namespace Velmora::UpdateManager {
namespace {

// Anything at all at path, without following a final link.
bool SomethingAt(const std::string& path)
{
    // symlink_status does not follow a final link, so a dangling link counts as something; errors
    // other than a missing path throw filesystem_error.
    return fs::exists(fs::symlink_status(path));
}

} // namespace

std::string UniquePath(const std::string& base)
{
    std::string candidate = base;
    // For example, if base and base-1 both exist, the loop stops at base-2; the loop has no upper
    // bound.
    for (unsigned long n = 1; SomethingAt(candidate); ++n)
        candidate = base + "-" + std::to_string(n);
    return candidate;
}

bool MountDiskImage(const std::string& image, const std::string& mountPoint)
{
    CLog* log = CLog::GetInstance();
    log->Log("install", kInfo, "Mounting installer.");
    try {
        // is_regular_file follows links, so a link to a regular file is accepted.
        if (!fs::is_regular_file(image)) {
            log->Log("install", kError, image, " is not a valid file and cannot be mounted");
            return false;
        }
        if (SomethingAt(mountPoint)) {
            log->Log("install", kError, "The target directory ", mountPoint, " already exists ");
            return false;
        }
        const std::shared_ptr<Platform::DiskImageTool> tool = Platform::DiskImageTool::Instance();
        // The command is logged before it runs, so the log shows what was attempted even when
        // Attach blocks or fails.
        log->Log("install", kDebug, Platform::ProcessRunner::Describe(tool->AttachCommand(image, mountPoint)));
        const int status = tool->Attach(image, mountPoint);
        log->Log("install", kDebug, "Returned ", status);
        if (status != 0 || !SomethingAt(mountPoint)) {
            log->Log("install", kError, "Failed to mount ", mountPoint, " (returned ", status, ")");
            return false;
        }
        log->Log("install", kDebug, mountPoint, " has been succesfully mounted.");
        return true;
    } catch (const fs::filesystem_error& error) {
        log->Log("install", kError, "Failed to mount volume for installer: ", error.what());
        return false;
    }
}

void UnmountDiskImage(const std::string& mountPoint)
{
    CLog* log = CLog::GetInstance();
    try {
        if (!SomethingAt(mountPoint)) {
            log->Log("install", kError, "Cannot unmount ", mountPoint, " because the directory does not exist");
            return;
        }
        const int status = Platform::DiskImageTool::Instance()->Detach(mountPoint);
        // A mount point that is still present counts as a failure even when the tool returned 0.
        if (status != 0 || SomethingAt(mountPoint))
            log->Log("install", kError, "Could not unmount ", mountPoint, " (returned ", status, ")");
        else
            log->Log("install", kDebug, mountPoint, " unmounted succesfully");
    } catch (const fs::filesystem_error& error) {
        log->Log("install", kError, "Failed to unmount ", mountPoint, ": ", error.what());
    }
}

} // namespace Velmora::UpdateManager
