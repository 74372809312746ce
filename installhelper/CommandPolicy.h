#pragma once

#include <map>
#include <string>
#include <vector>

namespace Velmora::InstallHelper {

// Which programs the helper runs for its client, and how. Only the two forms the updater sends
// are accepted:
//   /usr/sbin/installer <arguments...>   installs a package
//   sh <absolute script path>            runs an uninstaller script (never "sh -c", never more
//                                        words, so the client cannot hand text to a shell)
// Each first word maps to the program actually run (by default the system's own; tests and
// demonstrations map stand-ins on the helper's command line, never from the client).
class CommandPolicy final {
public:
    static constexpr const char* kSystemInstaller = "/usr/sbin/installer";
    static constexpr const char* kShell = "sh";
    static constexpr const char* kDefaultShellPath = "/bin/sh";

    CommandPolicy();

    // Maps one of the allowed first words to an absolute program path; false for anything else.
    bool Map(const std::string& tool, const std::string& programPath);
    const std::map<std::string, std::string>& GetMappings() const { return m_programs; }

    // The argument vector to run for words, or false with the reason for refusing them.
    bool Resolve(const std::vector<std::string>& words, std::vector<std::string>& argv, std::string& reason) const;

private:
    std::map<std::string, std::string> m_programs;
};

} // namespace Velmora::InstallHelper
