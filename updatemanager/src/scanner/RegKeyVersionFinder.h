#pragma once

#include "updatemanager/src/scanner/VersionFinder.h"

#include <string>

namespace Velmora::UpdateManager {

// Stands for a Windows registry value. Definition files shared between platforms carry such
// rules; here the finder keeps what it was given and never finds anything.
class RegKeyVersionFinder final : public VersionFinder {
public:
    // `keyPath` is split at its last "/" or "\"; without a separator both parts are the whole
    // text.
    RegKeyVersionFinder(const std::wstring& keyPath, const std::wstring& valueName, const std::wstring& extra);

    // Sets `itemFound` to false and returns false; `version` is left untouched.
    bool FindVersion(std::string& version, bool& itemFound) const override;

    const std::wstring& GetKeyFolder() const { return m_keyFolder; }
    const std::wstring& GetKeyName() const { return m_keyName; }
    const std::wstring& GetValueName() const { return m_valueName; }
    const std::wstring& GetExtra() const { return m_extra; }

private:
    std::wstring m_keyFolder;
    std::wstring m_keyName;
    std::wstring m_valueName;
    std::wstring m_extra;
    std::string m_narrowValue;
};

} // namespace Velmora::UpdateManager
