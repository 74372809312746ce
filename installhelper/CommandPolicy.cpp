/*
 * Turns a client's split words into the argument vector the helper runs. An allow-list map goes
 * from each accepted first word to its program path. The constructor seeds both keys and Map only
 * rewrites existing keys, so the at() calls in Resolve always find their entry.
 */
#include "installhelper/CommandPolicy.h"

namespace Velmora::InstallHelper {

CommandPolicy::CommandPolicy()
    : m_programs{{kSystemInstaller, kSystemInstaller}, {kShell, kDefaultShellPath}}
{
}

bool CommandPolicy::Map(const std::string& tool, const std::string& programPath)
{
    const auto found = m_programs.find(tool);
    // Unknown tools and relative paths are refused, so no first word beyond the two seeded ones
    // can ever enter the map.
    if (found == m_programs.end() || programPath.empty() || programPath[0] != '/')
        return false;
    found->second = programPath;
    return true;
}

bool CommandPolicy::Resolve(const std::vector<std::string>& words, std::vector<std::string>& argv, std::string& reason) const
{
    argv.clear();
    if (words.empty()) {
        reason = "empty command line";
        return false;
    }
    for (const std::string& word : words) {
        // A NUL would end the word early once it becomes a C-string argument, so such words are
        // refused outright.
        if (word.find('\0') != std::string::npos) {
            reason = "NUL character in command line";
            return false;
        }
    }
    if (words[0] == kSystemInstaller) {
        argv.push_back(m_programs.at(kSystemInstaller));
        // Every further word is passed unchanged as an argument to the mapped installer program.
        argv.insert(argv.end(), words.begin() + 1, words.end());
        return true;
    }
    if (words[0] == kShell) {
        // For example {"sh", "/opt/x/uninstall.sh"} is accepted, while {"sh", "-c", "..."} fails
        // the two-word check.
        if (words.size() != 2 || words[1].empty() || words[1][0] != '/') {
            reason = "sh only runs one uninstaller script given by its absolute path";
            return false;
        }
        argv = {m_programs.at(kShell), words[1]};
        return true;
    }
    reason = "program not allowed";
    return false;
}

} // namespace Velmora::InstallHelper
