/*
 * Builds local product records and answers questions about them. RefreshUninstaller checks the
 * disk to find which listed uninstaller exists, and UninstallerPath returns the one it chose. The
 * two property getters read typed values from the record's property tree and fall back to
 * defaults. Until RefreshUninstaller runs, the index is 0, so UninstallerPath gives the first
 * listed entry.
 */
#include "updatemanager/src/LocalProductData.h"

#include "updatemanager/src/VersionToNumber.h"

#include <fcntl.h>
#include <unistd.h>

namespace Velmora {
namespace UpdateManager {

LocalProductData::LocalProductData(const ProductKey& key, std::string name, std::string localVersion,
                                   std::string installDestination)
    : m_sku(key.m_sku), m_type(key.m_type), m_name(std::move(name)), m_localVersion(std::move(localVersion)),
      m_installDestination(std::move(installDestination))
{
}

LocalProductData::LocalProductData(std::string sku, std::string type, std::string name, std::string localVersion,
                                   std::string installDestination)
    : m_sku(std::move(sku)), m_type(std::move(type)), m_name(std::move(name)),
      m_localVersion(std::move(localVersion)), m_installDestination(std::move(installDestination))
{
}

void LocalProductData::RefreshUninstaller()
{
    // Both results are reset first, so each early return below leaves "not found" with index 0.
    m_uninstallerFound = false;
    m_uninstallerIndex = 0;
    if (m_uninstallers.empty())
        return;
    // An empty minimum means no limit. A local version below the minimum counts as having no
    // uninstaller, whatever exists on disk.
    if (!m_uninstallerMinVersion.empty() &&
        VersionToNumber(m_localVersion) < VersionToNumber(m_uninstallerMinVersion))
        return;
    for (std::size_t i = 0; i < m_uninstallers.size(); ++i) {
        // Any kind of entry counts, a dangling link included. The state pass runs this for every
        // product every 50 ms, so it is one bare system call: no path object, no stat copy.
        if (::faccessat(AT_FDCWD, m_uninstallers[i].c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
            m_uninstallerFound = true;
            m_uninstallerIndex = i;
            return;
        }
    }
}

std::string LocalProductData::UninstallerPath() const
{
    if (m_uninstallers.empty())
        return {};
    // The index is out of range when the list shrank after the last refresh, and the first entry
    // is then used.
    return m_uninstallerIndex < m_uninstallers.size() ? m_uninstallers[m_uninstallerIndex] : m_uninstallers.front();
}

std::string LocalProductData::GetProperty(const std::string& path) const
{
    return m_properties.get<std::string>(path, "");
}

bool LocalProductData::GetBoolProperty(const std::string& path, bool defaultValue) const
{
    // Conversion goes through the property tree's own bool translator; a value it cannot convert
    // gives defaultValue instead of throwing.
    return m_properties.get<bool>(path, defaultValue);
}

} // namespace UpdateManager
} // namespace Velmora
