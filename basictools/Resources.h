#pragma once

#include "basictools/CSingleton.h"

#include <string>
#include <vector>

namespace Velmora {

// Full path of the executable image that contains this code; "" (and "dladdr failed" on
// standard error) when the loader cannot tell.
std::string GetDyLibFullPath();

// The folder part of a path: trailing slashes and backslashes dropped, then everything before
// the last "/". "" when there is no "/" or the only one is the first character.
std::string GetParentFolder(const std::string& path);

// Replaces every "/./" by "/", left to right.
std::string CollapseCurrentFolderSegments(std::string path);

// Registry of well-known folders: the machine-wide program data folder, the running product's
// name, the resources folder and the folders searched for configuration files.
// Construction runs under the singleton's mutex; FindFile and the getters are called from one
// thread (they fill and read the search folders without a lock).
class Resources final : public CSingleton<Resources> {
public:
    // A registry for a given executable path and program data folder. The process's own
    // registry comes from GetInstance(); this form serves tools and tests.
    Resources(const std::string& executablePath, const std::string& programDataPath);
    ~Resources() override;

    const std::string& GetResourcesFolder() const { return m_resourcesFolder; }
    const std::string& GetProgramDataPath() const { return m_programDataPath; }
    const std::string& GetProductName() const { return m_productName; }
    // Empty until the first FindFile, then the eleven folders searched, in order.
    const std::vector<std::string>& GetSearchFolders() const { return m_searchFolders; }

    // Looks for fileName in the resources folder, then in the search folders. On success sets
    // folderOut to the folder (with its trailing "/", or "" for the working folder) and returns
    // true; otherwise logs the candidates tried (level 3 with warnIfMissing, else 1), leaves
    // folderOut unchanged and returns false.
    bool FindFile(const std::string& fileName, std::string& folderOut, bool warnIfMissing);

private:
    friend class CSingleton<Resources>;
    Resources();

    void BuildSearchFolders();

    std::string m_executablePath;
    std::string m_programDataPath;
    std::string m_productName;
    std::vector<std::string> m_searchFolders;
    std::string m_resourcesFolder;
};

} // namespace Velmora
