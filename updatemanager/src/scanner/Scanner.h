#pragma once

#include "updatemanager/src/LocalProductData.h"
#include "updatemanager/src/ProductKey.h"
#include "updatemanager/src/scanner/VersionFinderSet.h"

#include <boost/property_tree/ptree.hpp>

#include <map>
#include <string>
#include <vector>

namespace Velmora::UpdateManager {

// Finds the installed products of the maker and their versions from a JSON scanner definition
// file: one LocalProductData and one VersionFinderSet per product, built from the product's
// rules ("rules_" + platform first, then "rules").
// Not thread-safe: its owner, the update manager, calls it from one thread at a time.
class Scanner final {
public:
    // Loads `definitionPath` when it is not empty; an empty path leaves the scanner empty and
    // not loaded. Never throws on a bad definition: see LoadDefinition.
    Scanner(const std::string& definitionPath, const std::string& platform);

    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Replaces the whole definition with the one in `path` and returns whether it loaded.
    // A missing file keeps the previous definition. Malformed JSON, an unknown "macro" or a
    // "regkey" string that is not UTF-8 leave the scanner empty and return false. A bad
    // product is skipped with a warning; a missing "scanner" array loads with no products.
    bool LoadDefinition(const std::string& path);

    bool IsLoaded() const { return m_loaded; }

    // Whether the definition has rules for `key`.
    bool HasProduct(const ProductKey& key) const;

    // Searches the installed version of one product and returns a copy of its data; the stored
    // entry keeps the version found. An undefined key gives a fresh entry with the version
    // "not_installed" that is not kept.
    LocalProductData FindProduct(const ProductKey& key);

    // Searches every product's installed version and returns the product list.
    std::vector<LocalProductData> ScanAll();

    const std::vector<LocalProductData>& GetProducts() const { return m_products; }

    // The key under which the definition file itself is published (both texts empty without
    // "self"), and the file's own version.
    const ProductKey& GetSelfKey() const { return m_selfKey; }
    const std::string& GetDefinitionVersion() const { return m_definitionVersion; }

private:
    using ptree = boost::property_tree::ptree;

    void Clear();
    void ReadDefinition(const ptree& root);
    void ReadProduct(const ptree& element);
    std::string PlatformText(const ptree& element, const ptree& defaults, const std::string& member,
                             const LocalProductData& entry) const;
    void AddRules(VersionFinderSet& set, const ptree& rules, const LocalProductData& entry) const;
    // Sets the entry's version to "not_installed", then lets its finder set (if any) search;
    // returns whether there was a set.
    bool SearchVersion(LocalProductData& entry) const;

    std::string m_platform;
    std::vector<LocalProductData> m_products;
    std::map<ProductKey, VersionFinderSet> m_finderSets;
    bool m_loaded = false;
    ProductKey m_selfKey{std::string(), std::string()};
    std::string m_definitionVersion;
    std::map<std::string, ptree> m_macros;
};

} // namespace Velmora::UpdateManager
