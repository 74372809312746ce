#pragma once

#include <string>

namespace Velmora::Platform {

// Facts about the running process.
class ProcessInfo final {
public:
    // Absolute path of the running executable, or "" when the system does not tell.
    static std::string ExecutablePath();
    // Whether the process runs with the administrator's (root's) rights.
    static bool IsAdministrator();
};

} // namespace Velmora::Platform
