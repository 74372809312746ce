/*
 * Parses the helper's own arguments into HelperOptions and rebuilds them for a new serving copy.
 * Parse reads name and value pairs and validates each value as it goes. It stores --map both into
 * the policy and, verbatim, into mapArguments, so that ServeArguments can pass the same mappings
 * on. SocketPath and PidFilePath both derive from runFolder and serviceName.
 */
#include "installhelper/HelperOptions.h"

#include "platform/MessageFrame.h"

#include <climits>
#include <cstdlib>

namespace Velmora::InstallHelper {
namespace {

bool IsAbsolute(const std::string& path)
{
    return !path.empty() && path[0] == '/';
}

} // namespace

bool HelperOptions::Parse(const std::vector<std::string>& arguments, std::string& error)
{
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        if (name == "--install") {
            install = true;
            continue;
        }
        // Every option except --install takes a value, so a trailing "--run-folder" without one is
        // an error.
        if (i + 1 >= arguments.size()) {
            error = "missing value after " + name;
            return false;
        }
        const std::string& value = arguments[++i];
        if (name == "--allowed-client") {
            char resolved[PATH_MAX];
            // realpath requires the file to exist and resolves links and "..", so allowedClient
            // holds the canonical form compared with each peer's executable path.
            if (!IsAbsolute(value) || !realpath(value.c_str(), resolved)) {
                error = "the allowed client must be an existing absolute path: " + value;
                return false;
            }
            allowedClient = resolved;
        } else if (name == "--service-name") {
            // The name becomes a file name in the run and tools folders, so a '/' or a leading '.'
            // (such as "..") is refused.
            if (value.empty() || value.find('/') != std::string::npos || value[0] == '.') {
                error = "invalid service name: " + value;
                return false;
            }
            serviceName = value;
        } else if (name == "--run-folder" || name == "--tools-folder") {
            if (!IsAbsolute(value)) {
                error = name + " needs an absolute path";
                return false;
            }
            (name == "--run-folder" ? runFolder : toolsFolder) = value;
        } else if (name == "--map") {
            const std::size_t equals = value.find('=');
            // The split is at the first '=', so "sh=/opt/a=b" maps sh to "/opt/a=b"; Map rejects
            // any tool other than the two allowed ones.
            if (equals == std::string::npos || !policy.Map(value.substr(0, equals), value.substr(equals + 1))) {
                error = "invalid mapping (TOOL=ABSOLUTE_PATH, TOOL being /usr/sbin/installer or sh): " + value;
                return false;
            }
            mapArguments.push_back(value);
        } else {
            error = "unknown option " + name;
            return false;
        }
    }
    // Required because it has no default; without it no client could ever be served.
    if (allowedClient.empty()) {
        error = "--allowed-client is required";
        return false;
    }
    return true;
}

std::string HelperOptions::SocketPath() const
{
    return Platform::ServiceSocketPath(runFolder, serviceName);
}

std::string HelperOptions::PidFilePath() const
{
    // The pid file sits beside the socket, with ".pid" appended to the socket's full path.
    return SocketPath() + ".pid";
}

std::vector<std::string> HelperOptions::ServeArguments() const
{
    std::vector<std::string> arguments = {"--allowed-client", allowedClient, "--service-name", serviceName,
        "--run-folder", runFolder, "--tools-folder", toolsFolder};
    for (const std::string& mapping : mapArguments) {
        arguments.push_back("--map");
        arguments.push_back(mapping);
    }
    return arguments;
}

} // namespace Velmora::InstallHelper
