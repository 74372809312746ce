/*
 * Keeps the parts of a registry rule, splitting the key path into folder and name; FindVersion
 * always reports nothing found.
 */
#include "updatemanager/src/scanner/RegKeyVersionFinder.h"

namespace Velmora::UpdateManager {

RegKeyVersionFinder::RegKeyVersionFinder(const std::wstring& keyPath, const std::wstring& valueName,
                                         const std::wstring& extra)
    : m_keyFolder(keyPath), m_keyName(keyPath), m_valueName(valueName), m_extra(extra)
{
    // Either slash counts, and only the last one: "A\B/C" gives folder "A\B" and name "C".
    const auto separator = keyPath.find_last_of(L"/\\");
    if (separator != std::wstring::npos) {
        m_keyFolder = keyPath.substr(0, separator);
        m_keyName = keyPath.substr(separator + 1);
    }
}

bool RegKeyVersionFinder::FindVersion(std::string&, bool& itemFound) const
{
    itemFound = false;
    return false;
}

} // namespace Velmora::UpdateManager
