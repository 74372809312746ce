/*
 * Looks for a bundle: the item counts as present when its macro-expanded path exists, and its
 * version is then read from the Info.plist in the bundle's Contents folder.
 */
#include "updatemanager/src/scanner/FileVersionFinder.h"

#include "basictools/logger/CLog.h"
#include "basictools/xml_tools/PlistFile.h"
#include "updatemanager/src/scanner/ExpandPathMacros.h"

#include <boost/filesystem.hpp>

namespace Velmora::UpdateManager {

FileVersionFinder::FileVersionFinder(const std::string& path) : m_path(ExpandPathMacros(path)) {}

bool FileVersionFinder::ItemExists() const
{
    boost::system::error_code error;
    const auto status = boost::filesystem::status(m_path, error);
    return !error && boost::filesystem::exists(status);
}

bool FileVersionFinder::FindVersion(std::string& version, bool& itemFound) const
{
    // itemFound is set before any return, so a present item without a readable version stays
    // distinguishable from a missing one.
    itemFound = ItemExists();
    if (!itemFound)
        return false;

    std::string plistPath = m_path;
    // A slash is added only when missing: "/a/X.app" and "/a/X.app/" both give
    // "/a/X.app/Contents/Info.plist".
    if (!plistPath.empty() && plistPath.back() != '/')
        plistPath += '/';
    plistPath += "Contents/Info.plist";

    const PlistFile plist(plistPath);
    if (!plist.IsValid())
        return false;

    version = GetBundleVersion(plist);
    if (version.empty())
        return false;

    CLog::GetInstance()->Log("update_manager", kDebug, "FileVersion: Found version ", version, " for item ", m_path);
    return true;
}

} // namespace Velmora::UpdateManager
