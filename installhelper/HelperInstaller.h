#pragma once

#include "installhelper/HelperOptions.h"

namespace Velmora::InstallHelper {

// The "--install" mode, the Linux counterpart of SMJobBless: as root, copies this program to
// <tools folder>/<service name> (root-owned, mode 0755), stops the helper that the pid file
// names when it runs that installed file, and starts the new copy serving with the same
// options. Returns the process exit status: 0 once the new helper has written its pid file.
int InstallAndStart(const HelperOptions& options);

} // namespace Velmora::InstallHelper
