/*
 * Runs a product's finders in order over one shared version text, stopping at the first success,
 * and keeps whether any of them saw the item.
 */
#include "updatemanager/src/scanner/VersionFinderSet.h"

#include "basictools/logger/CLog.h"
#include "updatemanager/src/Constants.h"

namespace Velmora::UpdateManager {

VersionFinderSet::~VersionFinderSet()
{
    // Popping from the back destroys the finders in the reverse order of their addition.
    while (!m_finders.empty())
        m_finders.pop_back();
}

void VersionFinderSet::AddFinder(std::unique_ptr<VersionFinder> finder)
{
    if (finder)
        m_finders.push_back(std::move(finder));
}

bool VersionFinderSet::FindVersion(std::string& version, bool& itemFound) const
{
    itemFound = false;
    version = UnknownVersion;
    for (const auto& finder : m_finders) {
        bool found = false;
        // Each finder sees the text its predecessor left, not a fresh "unknown".
        const bool result = finder->FindVersion(version, found);
        itemFound = itemFound || found;
        if (result)
            return true;
    }
    if (!itemFound)
        version = NotInstalledVersion;
    CLog::GetInstance()->Log("update_manager", kDebug, "VersionFinderSet: Didn't find any version number.");
    return false;
}

} // namespace Velmora::UpdateManager
