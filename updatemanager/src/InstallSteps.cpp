#include "updatemanager/src/InstallSteps.h"

#include "basictools/logger/CLog.h"
#include "ipc/InstallHelperClient.h"
#include "platform/DocumentOpener.h"
#include "updatemanager/src/Installer.h"
#include "updatemanager/src/ZipExtraction.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>

namespace Velmora {
namespace UpdateManager {

namespace {

// The helper splits its command lines into words at blanks, a double-quoted part being one
// word, and has no escape for a quote inside such a part. A path with a quote of its own would
// end its word early and pass the rest to the tool as further arguments, so it is refused.
bool CanBeQuoted(const std::string& path)
{
    if (path.find('"') == std::string::npos)
        return true;
    CLog::GetInstance()->Log("install", kError, "Refusing to pass a path with a double quote to the install helper: ",
        path);
    return false;
}

} // namespace

std::string GetInstallerExtension(const std::string& installerFilePath)
{
    std::string extension = boost::filesystem::path(installerFilePath).extension().string();
    std::ifstream confirm(installerFilePath + ".confirm");
    if (!confirm)
        return extension;
    try {
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(confirm, tree);
        const std::string recorded = tree.get<std::string>("extension", std::string());
        if (!recorded.empty())
            extension = recorded;
    } catch (const std::exception&) {
        // An unreadable confirm file leaves the type to the file's name.
    }
    return extension;
}

std::string FindFileWithExtension(const std::string& folder, const std::string& extension)
{
    namespace fs = boost::filesystem;
    try {
        if (!fs::exists(folder))
            return {};
        for (fs::directory_iterator it(folder), end; it != end; ++it) {
            const std::string name = it->path().filename().string();
            const std::size_t dot = name.rfind('.');
            if (dot == std::string::npos || name.compare(dot + 1, std::string::npos, extension) != 0)
                continue;
            if (fs::is_regular_file(it->path()))
                return it->path().string();
        }
    } catch (const fs::filesystem_error& error) {
        CLog::GetInstance()->Log("update_manager", kError, "Error when trying to find file with extension ", extension,
            " in directory ", folder, " : ", error.what());
    }
    return {};
}

bool ExtractArchive(const Installer& installer, const std::string& archivePath)
{
    std::string destination = installer.GetDestination();
    if (destination.empty())
        destination = boost::filesystem::path(archivePath).parent_path().string();
    if (destination.empty())
        destination = ".";
    return ExtractZipArchive(archivePath, destination);
}

bool OpenInstaller(const std::string& path, bool silent)
{
    CLog::GetInstance()->Log("install", kInfo, "Open", silent ? " silent" : "", " installer ", path);
    if (silent) {
        if (!CanBeQuoted(path))
            return false;
        return IPC::RunWithInstallHelper("/usr/sbin/installer -verboseR -target / -pkg \"" + path + "\"");
    }
    // The user may or may not install anything; the install counts as done once the opening
    // application quits, so its outcome is not examined.
    Platform::DocumentOpener::Instance()->Open(path);
    return true;
}

bool OpenUninstaller(const std::string& path, bool silent)
{
    CLog::GetInstance()->Log("install", kInfo, "Open", silent ? " silent" : "", " uninstaller ", path);
    // A path may arrive quoted already, wholly or in part.
    std::string bare = path;
    if (!bare.empty() && bare.front() == '"')
        bare.erase(0, 1);
    if (!bare.empty() && bare.back() == '"')
        bare.pop_back();
    if (!CanBeQuoted(bare))
        return false;
    return IPC::RunWithInstallHelper("sh \"" + bare + "\"");
}

} // namespace UpdateManager
} // namespace Velmora
