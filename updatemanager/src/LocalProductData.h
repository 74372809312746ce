#pragma once

#include "updatemanager/src/ProductKey.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace Velmora {
namespace UpdateManager {

// What is known about a product on this machine: filled by the scanner or by a caller of the
// update manager. A value type, copied deeply (the property tree included).
struct LocalProductData {
    LocalProductData() = default;
    LocalProductData(const ProductKey& key, std::string name, std::string localVersion, std::string installDestination);
    LocalProductData(std::string sku, std::string type, std::string name, std::string localVersion,
                     std::string installDestination);

    ProductKey Key() const { return ProductKey(m_sku, m_type); }

    // Recomputes m_uninstallerFound and m_uninstallerIndex: the first listed uninstaller that
    // exists on disk, unless the local version is below m_uninstallerMinVersion.
    void RefreshUninstaller();
    // The uninstaller to run: "" when none is listed; the first one when the index is stale.
    std::string UninstallerPath() const;

    // Text at a dotted path of m_properties, "" when absent.
    std::string GetProperty(const std::string& path) const;
    // Property at a dotted path converted to bool; defaultValue when absent or not a bool.
    bool GetBoolProperty(const std::string& path, bool defaultValue) const;

    std::string m_sku;
    std::string m_type;
    std::string m_name;
    std::string m_localVersion;
    std::vector<std::string> m_uninstallers;
    bool m_uninstallerFound = false;
    std::string m_uninstallerMinVersion;
    std::size_t m_uninstallerIndex = 0;
    std::string m_installDestination;
    bool m_getResources = true;
    boost::property_tree::ptree m_properties;
};

} // namespace UpdateManager
} // namespace Velmora
