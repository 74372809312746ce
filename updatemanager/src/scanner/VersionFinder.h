#pragma once

#include <string>

namespace Velmora::UpdateManager {

// Answers, for one installed item of a product, whether the item is there and which version
// it carries. Implementations never throw: a finder that cannot tell reports nothing found.
class VersionFinder {
public:
    virtual ~VersionFinder() = default;

    // Returns true when a version was found; `version` then holds it. `itemFound` tells whether
    // the item itself is present, whatever the result. A finder may leave `version` untouched
    // or overwrite it even when it returns false (see each implementation).
    virtual bool FindVersion(std::string& version, bool& itemFound) const = 0;

protected:
    VersionFinder() = default;
    VersionFinder(const VersionFinder&) = delete;
    VersionFinder& operator=(const VersionFinder&) = delete;
};

} // namespace Velmora::UpdateManager
