#pragma once

#include "updatemanager/src/scanner/FileVersionFinder.h"

#include <string>

namespace Velmora::UpdateManager {

// Reads the top-level "version" member of a JSON file.
class JsonVersionFinder final : public FileVersionFinder {
public:
    // `path` has had its product macros expanded; its path macros are expanded here.
    explicit JsonVersionFinder(const std::string& path);

    // The item is present when the file exists. A file that cannot be read or parsed, or has
    // no "version", is reported with a warning and gives no version (`version` untouched). The
    // version text is taken as written; an empty one is left behind and counts as not found.
    bool FindVersion(std::string& version, bool& itemFound) const override;
};

} // namespace Velmora::UpdateManager
