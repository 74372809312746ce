#pragma once

#include <string>

namespace Velmora::UpdateManager {

// Attaching and detaching the installer's disk image through the platform's disk-image tool.
// Called from the install thread only; the functions block until the tool ends and log to
// category "install".

// The first of base, base + "-1", base + "-2", ... at which nothing exists (a dangling link
// counts as something). A file-system error of the existence test reaches the caller.
std::string UniquePath(const std::string& base);

// Attaches image at mountPoint, which must not exist yet. True when the tool succeeded and the
// mount point folder exists afterwards; failures are logged and give false.
bool MountDiskImage(const std::string& image, const std::string& mountPoint);

// Forcibly detaches what is mounted at mountPoint; the outcome is only logged.
void UnmountDiskImage(const std::string& mountPoint);

} // namespace Velmora::UpdateManager
