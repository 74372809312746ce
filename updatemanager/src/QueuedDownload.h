#pragma once

#include "updatemanager/src/ProductKey.h"

namespace Velmora {
namespace UpdateManager {

// Bits of the flags of UpdateManager::LaunchDownload.
enum LaunchFlags : int {
    // Cancel any partial download first and start whatever the status (a running install or
    // uninstall is still refused).
    kLaunchForce = 1,
    // Start at once even in sequential download mode.
    kLaunchBypassQueue = 2,
};

// One entry of the update manager's sequential download queue: the key as the caller of
// LaunchDownload gave it (before alias resolution) and the flags of that call.
struct QueuedDownload {
    ProductKey m_key;
    int m_flags = 0;
};

} // namespace UpdateManager
} // namespace Velmora
