#pragma once

#include "installhelper/CommandPolicy.h"

#include <string>
#include <vector>

namespace Velmora::InstallHelper {

// The helper's settings. They come from its own command line only, which root (the blessing
// step) chose; never from a client or from the environment.
//
//   InstallHelper [--install] --allowed-client PATH [--service-name NAME] [--run-folder DIR]
//                 [--tools-folder DIR] [--map TOOL=PATH]...
//
// --allowed-client  the one executable whose processes are served (the installed updater)
// --service-name    the Mach service name, also the socket's and the installed copy's name
// --run-folder      where the socket and the pid file live
// --tools-folder    where --install puts the helper (root-owned, not writable by others)
// --map             runs PATH for TOOL, which is /usr/sbin/installer or sh
// --install         copy this program into the tools folder, stop an older helper and start
//                   the copy with the other options (needs root)
struct HelperOptions final {
    static constexpr const char* kDefaultServiceName = "com.Velmora.InstallHelper";
    static constexpr const char* kDefaultRunFolder = "/var/run";
    static constexpr const char* kDefaultToolsFolder = "/usr/local/libexec";

    bool install = false;
    std::string allowedClient; // canonical path
    std::string serviceName = kDefaultServiceName;
    std::string runFolder = kDefaultRunFolder;
    std::string toolsFolder = kDefaultToolsFolder;
    CommandPolicy policy;
    std::vector<std::string> mapArguments; // the "--map" values as given, to pass on

    // Parses arguments (without the program name); false with the reason when they are wrong.
    bool Parse(const std::vector<std::string>& arguments, std::string& error);

    std::string SocketPath() const;
    std::string PidFilePath() const;
    // The arguments that start a serving helper with these options (without the program name).
    std::vector<std::string> ServeArguments() const;
};

} // namespace Velmora::InstallHelper
