#pragma once

#include "updatemanager/src/scanner/VersionFinder.h"

#include <string>

namespace Velmora::UpdateManager {

// Reads the version of a bundle (application or plug-in) from its Contents/Info.plist.
class FileVersionFinder : public VersionFinder {
public:
    // `path` has had its product macros expanded; its path macros are expanded here.
    explicit FileVersionFinder(const std::string& path);

    // The item is present when its path exists (of any type). A version is found when the
    // bundle's Info.plist is readable and gives a normalised bundle version; a readable plist
    // without one leaves an empty `version` behind.
    bool FindVersion(std::string& version, bool& itemFound) const override;

    const std::string& GetPath() const { return m_path; }

protected:
    // Whether the file system can report the status of the path; errors count as absent.
    bool ItemExists() const;

    std::string m_path;
};

} // namespace Velmora::UpdateManager
