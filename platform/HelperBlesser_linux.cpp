/*
 * Installs the Linux install helper by running a command line. The constructor places the helper
 * program in the folder of the running executable. InstallCommand turns the label and the settings
 * into arguments. Bless first checks that the helper and, when needed, pkexec are executable
 * files. It then runs the command and treats exit status 0 as success.
 */
#include "platform/HelperBlesser_linux.h"

#include "basictools/logger/CLog.h"
#include "platform/ProcessInfo.h"
#include "platform/ProcessRunner.h"

#include <sys/stat.h>
#include <unistd.h>

namespace Velmora::Platform {
namespace {

// Cuts at the last slash: "/opt/app/Updater" gives "/opt/app", a bare "Updater" gives ".", and
// "/Updater" gives an empty string, so the helper path becomes "/InstallHelper".
std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool IsExecutableFile(const std::string& path)
{
    struct stat info {};
    // stat follows symbolic links and must find a regular file; access then checks execute
    // permission for this process's real user.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

} // namespace

LinuxHelperBlesser::LinuxHelperBlesser()
    : m_helperProgramPath(FolderOf(ProcessInfo::ExecutablePath()) + "/" + kHelperProgramName)
{
}

std::vector<std::string> LinuxHelperBlesser::InstallCommand(const std::string& label) const
{
    // The label becomes the helper's service name, and this process's own executable path is
    // passed as the only allowed client.
    std::vector<std::string> command = {m_helperProgramPath, "--install",
        "--service-name", label,
        "--run-folder", m_runFolder,
        "--tools-folder", m_toolsFolder,
        "--allowed-client", ProcessInfo::ExecutablePath()};
    // Extra arguments always come last, after the fixed options.
    command.insert(command.end(), m_extraArguments.begin(), m_extraArguments.end());
    return command;
}

bool LinuxHelperBlesser::Bless(const std::string& label)
{
    if (!IsExecutableFile(m_helperProgramPath)) {
        CLog::GetInstance()->Log("install", kError, "Cannot install the helper: ", m_helperProgramPath, " is missing");
        return false;
    }
    std::vector<std::string> command = InstallCommand(label);
    // Without administrator rights the command is prefixed with pkexec, which then runs the
    // remaining arguments.
    if (!ProcessInfo::IsAdministrator()) {
        if (!IsExecutableFile(m_pkexecPath)) {
            CLog::GetInstance()->Log("install", kError, "Cannot install the helper: no administrator rights and no ", m_pkexecPath);
            return false;
        }
        command.insert(command.begin(), m_pkexecPath);
    }
    // A nonzero status, including one from a refused pkexec prompt, is logged and makes Bless
    // return false.
    const int status = ProcessRunner::Run(command, ProcessRunner::Options{false, nullptr, true});
    if (status != 0)
        CLog::GetInstance()->Log("install", kError, "Installing the helper failed (returned ", status, ")");
    return status == 0;
}

std::shared_ptr<HelperBlesser> HelperBlesser::CreateDefault()
{
    return std::make_shared<LinuxHelperBlesser>();
}

} // namespace Velmora::Platform
