#pragma once

#include "platform/HelperBlesser.h"

#include <string>
#include <vector>

namespace Velmora::Platform {

// Linux stand-in for SMJobBless. The install helper program ships next to the updater
// executable; blessing runs it as root with "--install", which copies it into the tools folder,
// stops an older installed helper and starts the new copy serving the label's socket in the run
// folder, for this executable only. It runs directly when this process is already root,
// otherwise through pkexec (which asks for an administrator's password); without either it
// fails. Settings are set before use.
class LinuxHelperBlesser final : public HelperBlesser {
public:
    static constexpr const char* kHelperProgramName = "InstallHelper";
    static constexpr const char* kDefaultRunFolder = "/var/run";
    static constexpr const char* kDefaultToolsFolder = "/usr/local/libexec";
    static constexpr const char* kDefaultPkexecPath = "/usr/bin/pkexec";

    LinuxHelperBlesser();

    // The helper program to install (default: kHelperProgramName next to this executable).
    const std::string& GetHelperProgramPath() const { return m_helperProgramPath; }
    void SetHelperProgramPath(const std::string& path) { m_helperProgramPath = path; }
    // Where the helper serves its socket; must match the message channel's run folder.
    const std::string& GetRunFolder() const { return m_runFolder; }
    void SetRunFolder(const std::string& path) { m_runFolder = path; }
    // Where the installed copy lives (root-owned, not writable by others).
    const std::string& GetToolsFolder() const { return m_toolsFolder; }
    void SetToolsFolder(const std::string& path) { m_toolsFolder = path; }
    const std::string& GetPkexecPath() const { return m_pkexecPath; }
    void SetPkexecPath(const std::string& path) { m_pkexecPath = path; }
    // More helper options, for instance "--map" tool mappings for a demonstration machine.
    const std::vector<std::string>& GetExtraArguments() const { return m_extraArguments; }
    void SetExtraArguments(const std::vector<std::string>& arguments) { m_extraArguments = arguments; }

    // The command that blessing runs (without pkexec).
    std::vector<std::string> InstallCommand(const std::string& label) const;

    bool Bless(const std::string& label) override;

private:
    std::string m_helperProgramPath;
    std::string m_runFolder = kDefaultRunFolder;
    std::string m_toolsFolder = kDefaultToolsFolder;
    std::string m_pkexecPath = kDefaultPkexecPath;
    std::vector<std::string> m_extraArguments;
};

} // namespace Velmora::Platform
