/*
 * Finds where the running image lives and derives from it the folders searched for configuration
 * files. The constructor takes the executable path (from the loader by default) and a program data
 * folder, trims the folder and takes the product name from the file name. The first FindFile
 * builds the eleven search folders from ancestors of the executable path. Every lookup then tries
 * the resources folder first and the search folders after it, in order.
 */
#include "basictools/Resources.h"

#include "basictools/logger/CLog.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace Velmora {

namespace {

std::string DropTrailingSeparators(std::string path)
{
    // Both separators are dropped, so "a/b//" and "a/b\\" both give "a/b". A path made only of
    // separators becomes "".
    while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    return path;
}

bool Exists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

} // namespace

std::string CollapseCurrentFolderSegments(std::string path)
{
    for (std::size_t at = path.find("/./"); at != std::string::npos; at = path.find("/./", at + 1))
        path.replace(at, 3, "/");
    return path;
}

std::string GetDyLibFullPath()
{
    Dl_info info{};
    // The address of this function asks the loader which image contains it. Inside a shared
    // library the result is therefore the library's path, not the main program's.
    if (!dladdr(reinterpret_cast<void*>(&GetDyLibFullPath), &info) || !info.dli_fname || !*info.dli_fname) {
        std::fputs("dladdr failed\n", stderr);
        return {};
    }
    std::string path = info.dli_fname;
    if (path.front() != '/') {
        // glibc names the main program by its argv[0], which may be relative or a bare name
        // found through PATH. The kernel's link to the running image has its real path;
        // without it, the name is taken relative to the working folder.
        char resolved[PATH_MAX];
        // readlink writes no terminator, so the text is taken by its returned length. On failure
        // realpath is tried, and if that also fails the relative name is kept.
        const ssize_t length = ::readlink("/proc/self/exe", resolved, sizeof(resolved) - 1);
        if (length > 0) {
            path.assign(resolved, static_cast<std::size_t>(length));
        } else if (::realpath(path.c_str(), resolved)) {
            path = resolved;
        }
    }
    return CollapseCurrentFolderSegments(path);
}

std::string GetParentFolder(const std::string& path)
{
    const std::string trimmed = DropTrailingSeparators(path);
    const std::size_t slash = trimmed.rfind('/');
    // A slash at index 0 means the parent is the root, which is reported as "": "/usr" gives "",
    // while "/usr/lib/" gives "/usr".
    if (slash == std::string::npos || slash == 0)
        return {};
    return trimmed.substr(0, slash);
}

Resources::Resources() : Resources(GetDyLibFullPath(), "/Library/") {}

Resources::Resources(const std::string& executablePath, const std::string& programDataPath)
    : m_executablePath(executablePath), m_programDataPath(programDataPath)
{
    CLog::GetInstance()->Log("description", kInfo, "[CONF] ProgramData Path : ", m_programDataPath);
    m_programDataPath = DropTrailingSeparators(m_programDataPath);

    CLog::GetInstance()->Log("description", kNotice, "[CONF] GetDyLibFullPath filename:", m_executablePath);
    if (!m_executablePath.empty()) {
        // When there is no "/", rfind gives npos and npos + 1 wraps to 0, so a bare name is taken
        // whole. The last dot then splits off the extension: "/opt/x/Tool.so" gives "Tool".
        std::string fileName = m_executablePath.substr(m_executablePath.rfind('/') + 1);
        const std::size_t dot = fileName.rfind('.');
        m_productName = dot == std::string::npos ? fileName : fileName.substr(0, dot);
        CLog::GetInstance()->Log("description", kNotice, "[CONF] productname:", m_productName);
    } else {
        CLog::GetInstance()->Log("description", kNotice, "[CONF] DyLibFullPath not found - Path : ", m_executablePath);
    }
}

Resources::~Resources() = default;

void Resources::BuildSearchFolders()
{
    const std::string& E = m_executablePath;
    // Once the root or a path without a slash is reached, each further step stays "". Deep levels
    // of a short path therefore give "", and the folder becomes "/".
    auto P = [](const std::string& path, int levels) {
        std::string folder = path;
        for (int i = 0; i < levels; ++i)
            folder = GetParentFolder(folder);
        return folder;
    };
    auto log = [](const char* message, const std::string& folder) {
        CLog::GetInstance()->Log("description", kNotice, message, folder);
    };

    // For E = "/A.app/Contents/MacOS/tool", binaryFolder is "/A.app/Contents/MacOS/" and
    // bundleResources is "/A.app/Contents/Resources/". Four levels up reaches the root, so
    // bundleFolder is "/".
    const std::string binaryFolder = P(E, 1) + "/";
    log("[CONF] Get Current Binary Folder absolute path:", binaryFolder);
    const std::string bundleFolder = P(E, 4) + "/";
    log("[CONF] Get Current Bundle absolute path:", bundleFolder);
    const std::string bundleResources = P(E, 2) + "/" + "Resources" + "/";
    log("[CONF] Get Current Bundle Resources path:", bundleResources);
    const std::string workingCopy = P(E, 6) + "/" + "data" + "/" + "resources" + "/";
    log("[CONF] Get Working copy resources folder:", workingCopy);
    const std::string shallowWorkingCopy = P(E, 3) + "/" + "data" + "/" + "resources" + "/";
    log("[CONF] Get Working copy resources folder:", shallowWorkingCopy);
    const std::string programData = m_programDataPath + "/" + "Velmora" + "/" + m_productName + "/";
    log("[CONF] Get Program Data Product Absolute path:", programData);

    // The empty entry makes the candidate the bare fileName, resolved against the working folder.
    // programData already ends in "/", so its last entry contains a double slash, which stat
    // accepts.
    m_searchFolders = {
        binaryFolder,
        binaryFolder + "resources" + "/",
        bundleFolder,
        bundleFolder + "resources" + "/",
        bundleResources,
        bundleResources + "resources" + "/",
        workingCopy,
        "",
        shallowWorkingCopy,
        programData,
        programData + "/" + "resources" + "/",
    };
}

bool Resources::FindFile(const std::string& fileName, std::string& folderOut, bool warnIfMissing)
{
    // The resources folder is tried first whatever its value; while it is empty, that try is just
    // the bare fileName.
    if (m_searchFolders.empty())
        BuildSearchFolders();

    const std::string first = m_resourcesFolder + fileName;
    if (Exists(first)) {
        folderOut = m_resourcesFolder;
        CLog::GetInstance()->Log("description", kInfo, "[CONF] File found on ", first);
        return true;
    }
    std::string tried;
    for (const std::string& folder : m_searchFolders) {
        const std::string candidate = folder + fileName;
        if (Exists(candidate)) {
            folderOut = folder;
            CLog::GetInstance()->Log("description", kInfo, "[CONF] File found on ", candidate);
            return true;
        }
        tried += candidate + "\n";
    }
    CLog::GetInstance()->Log("description", warnIfMissing ? kWarning : kInfo, "[CONF] File not found on ", tried);
    return false;
}

} // namespace Velmora
