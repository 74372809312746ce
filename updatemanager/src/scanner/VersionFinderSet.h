#pragma once

#include "updatemanager/src/scanner/VersionFinder.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Velmora::UpdateManager {

// An ordered list of finders for one product, asked in turn until one finds a version.
// Filled only while a scanner definition is loaded; owns its finders and destroys them last
// first.
class VersionFinderSet final : public VersionFinder {
public:
    VersionFinderSet() = default;
    VersionFinderSet(VersionFinderSet&&) = default;
    VersionFinderSet& operator=(VersionFinderSet&&) = default;
    ~VersionFinderSet() override;

    // Appends a finder; a null pointer is ignored.
    void AddFinder(std::unique_ptr<VersionFinder> finder);

    std::size_t GetCount() const { return m_finders.size(); }

    // Starts from "unknown" and asks each finder with the same version text; the first that
    // finds a version ends the search. Without success the version becomes "not_installed"
    // when no finder saw its item, and otherwise stays as the finders left it ("unknown", or
    // an empty text left by a finder that read a file without a usable version).
    bool FindVersion(std::string& version, bool& itemFound) const override;

private:
    std::vector<std::unique_ptr<VersionFinder>> m_finders;
};

} // namespace Velmora::UpdateManager
