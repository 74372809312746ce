/*
 * Reads a JSON scanner definition into product entries plus a map from each product key to a set
 * of version finders. LoadDefinition empties the scanner, reads "self" and the named "macros", and
 * hands each "scanner" element to ReadProduct, which merges it with its macro defaults and turns
 * its rules into finders. Entries are sorted by key after loading, and FindProduct's binary search
 * depends on that order; FindProduct and ScanAll write found versions back into the stored
 * entries.
 */
#include "updatemanager/src/scanner/Scanner.h"

#include "basictools/CTiming.h"
#include "basictools/logger/CLog.h"
#include "basictools/xml_tools/CException.h"
#include "updatemanager/src/Constants.h"
#include "updatemanager/src/scanner/ExpandPathMacros.h"
#include "updatemanager/src/scanner/FileVersionFinder.h"
#include "updatemanager/src/scanner/JsonVersionFinder.h"
#include "updatemanager/src/scanner/RegKeyVersionFinder.h"

#include <boost/filesystem.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace Velmora::UpdateManager {

namespace {

using boost::property_tree::ptree;

const char* const kCategory = "update_manager";

ProductKey KeyOf(const LocalProductData& entry)
{
    return entry.Key();
}

// A direct member by name. Member names are looked up as they are, never as dotted paths.
const ptree* Member(const ptree& node, const std::string& name)
{
    const auto found = node.find(name);
    return found == node.not_found() ? nullptr : &found->second;
}

// The element's own member wins even when its value is empty; the defaults are asked only when the
// element has no member of that name at all.
const ptree* MemberOrDefault(const ptree& element, const ptree& defaults, const std::string& name)
{
    if (const ptree* member = Member(element, name))
        return member;
    return Member(defaults, name);
}

// Key of a product (or of "self"): exactly one of an integer "product_id" and a "sku", each
// from the element or else from the defaults; "type" defaults to "soft".
ProductKey ReadKey(const ptree& element, const ptree& defaults)
{
    boost::optional<int> id;
    // A product_id that does not read as an integer leaves id empty, so the defaults' id is tried
    // next; if neither converts, a sku is required.
    if (const ptree* member = Member(element, "product_id"))
        id = member->get_value_optional<int>();
    if (!id)
        if (const ptree* member = Member(defaults, "product_id"))
            id = member->get_value_optional<int>();

    const ptree* sku = MemberOrDefault(element, defaults, "sku");
    // Throws when both are present or neither is; an id from the element and a sku from the
    // defaults also count as both.
    if (static_cast<bool>(id) == (sku != nullptr))
        throw boost::property_tree::ptree_error("product requires product_id (int) OR sku (string).");

    const ptree* type = MemberOrDefault(element, defaults, "type");
    // The integer goes back into decimal text in the sku's place, so "007" becomes "7".
    return ProductKey(id ? std::to_string(*id) : sku->data(), type ? type->data() : DefaultProductType);
}

// UTF-8 to one wide character per UTF-16 code unit, as the registry keys are written.
// Rejects what is not UTF-8: stray or truncated sequences, overlong forms, surrogates and
// values above U+10FFFF (the JSON reader lets some of these through).
std::wstring Utf8ToWide(const std::string& text)
{
    const auto fail = [] { throw std::range_error("wstring_convert: from_bytes error"); };
    std::wstring result;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t value = 0;
        char32_t minimum = 0;
        // The lead byte fixes the sequence length and the smallest value that length may encode.
        if (lead < 0x80) {
            length = 1;
            value = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
            minimum = 0x10000;
        } else {
            fail();
        }
        if (text.size() - i < length)
            fail();
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                fail();
            value = (value << 6) | (next & 0x3F);
        }
        // Rejects overlong forms: C0 80 decodes to 0, below the minimum 0x80 for two bytes.
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            fail();

        // Values above the basic plane become a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
        // giving 0xD83D (0xD800 + 0x3D) and 0xDE00 (0xDC00 + 0x200).
        if (value >= 0x10000) {
            value -= 0x10000;
            result.push_back(static_cast<wchar_t>(0xD800 + (value >> 10)));
            result.push_back(static_cast<wchar_t>(0xDC00 + (value & 0x3FF)));
        } else {
            result.push_back(static_cast<wchar_t>(value));
        }
        i += length;
    }
    return result;
}

// Replaces "<name>", "<sku>", "<product_id>", "<type>" and "<property>" (a property that
// occurs exactly once) with the entry's values; other tokens stay.
std::string ExpandProductMacros(const std::string& text, const LocalProductData& entry)
{
    return ReplaceMacros(text, [&entry](const std::string& name, std::string& value) {
        // Both "sku" and "product_id" give the same field, m_sku.
        if (name == "name")
            value = entry.m_name;
        else if (name == "sku" || name == "product_id")
            value = entry.m_sku;
        else if (name == "type")
            value = entry.m_type;
        else if (entry.m_properties.count(name) == 1)
            value = entry.m_properties.find(name)->second.data();
        else
            return false;
        return true;
    });
}

std::vector<std::string> SplitPaths(const std::string& text)
{
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    // Runs through start == size so the last piece is taken; empty pieces are dropped, so "a;;b;"
    // gives "a" and "b", and "" gives nothing.
    while (start <= text.size()) {
        auto end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

} // namespace

Scanner::Scanner(const std::string& definitionPath, const std::string& platform)
    : m_platform(platform), m_selfKey(std::string(), std::string())
{
    if (!definitionPath.empty())
        LoadDefinition(definitionPath);
}

void Scanner::Clear()
{
    m_products.clear();
    m_finderSets.clear();
    m_selfKey = ProductKey(std::string(), std::string());
    m_definitionVersion.clear();
    m_macros.clear();
}

bool Scanner::LoadDefinition(const std::string& path)
{
    // Cleared first so that every early return below reports the scanner as not loaded.
    m_loaded = false;
    if (path.empty())
        return false;

    boost::system::error_code error;
    const auto status = boost::filesystem::status(path, error);
    // Only a missing file gets a warning; other status errors return silently. Clear has not run
    // yet, so in both cases the previous definition's data stays in place.
    if (status.type() == boost::filesystem::file_not_found) {
        CLog::GetInstance()->Log(kCategory, kWarning, "Could not find scanner definition file: ", path);
        return false;
    }
    if (error)
        return false;

    Clear();
    ptree root;
    try {
        boost::property_tree::read_json(path, root);
    } catch (const std::exception& exception) {
        // A folder or an unreadable file fails with a stream error rather than the reader's own.
        CLog::GetInstance()->Log(kCategory, kError, " Caught exception while parsing json file ", path, ": ",
                                 exception.what());
        return false;
    }

    try {
        ReadDefinition(root);
    } catch (const std::exception& exception) {
        // An unknown macro or a registry text that is not UTF-8 rejects the whole definition.
        // The scanner is emptied rather than left half-read and unsorted, so that callers can
        // fall back to another file.
        CLog::GetInstance()->Log(kCategory, kError, " Caught exception while parsing json file ", path, ": ",
                                 exception.what());
        Clear();
        return false;
    }

    std::sort(m_products.begin(), m_products.end(),
              [](const LocalProductData& a, const LocalProductData& b) { return KeyOf(a) < KeyOf(b); });
    const auto duplicate =
        std::adjacent_find(m_products.begin(), m_products.end(),
                           [](const LocalProductData& a, const LocalProductData& b) { return KeyOf(a) == KeyOf(b); });
    // Duplicates are only logged and both entries are kept; m_finderSets holds one set per key, so
    // the rules of both land in the same set.
    if (duplicate != m_products.end())
        CLog::GetInstance()->Log(kCategory, kError, "Duplicate product in scanner file! ", "sku: ", duplicate->m_sku,
                                 " type: ", duplicate->m_type);

    m_loaded = true;
    return true;
}

void Scanner::ReadDefinition(const ptree& root)
{
    try {
        m_definitionVersion = root.get<std::string>("version", "");
        if (const ptree* self = Member(root, "self"))
            m_selfKey = ReadKey(*self, ptree());
        // Each macro is kept as a copy of its object under its name; a later macro with the same
        // name replaces an earlier one.
        if (const ptree* macros = Member(root, "macros"))
            for (const auto& macro : *macros)
                m_macros[macro.first] = macro.second;

        // A missing "scanner" member makes get_child throw into the outer catch, which leaves no
        // products while LoadDefinition still reports success.
        for (const auto& element : root.get_child("scanner")) {
            try {
                // A ptree_error skips just this product with a warning; any other exception, such
                // as the range_error from Utf8ToWide, leaves this function and rejects the whole
                // definition in LoadDefinition.
                ReadProduct(element.second);
            } catch (const boost::property_tree::ptree_error& error) {
                CLog::GetInstance()->Log(kCategory, kWarning, "Bad scanner definition for product '",
                                         element.second.get<std::string>("name", ""), "': ", error.what());
            }
        }
    } catch (const boost::property_tree::ptree_error& error) {
        CLog::GetInstance()->Log(kCategory, kError, "'scanner' node not found in scanner definition file: ",
                                 error.what());
    }
}

void Scanner::ReadProduct(const ptree& element)
{
    static const ptree noDefaults;
    const ptree* defaults = &noDefaults;
    const std::string macroName = element.get<std::string>("macro", "");
    if (!macroName.empty()) {
        const auto macro = m_macros.find(macroName);
        if (macro == m_macros.end()) {
            const std::string message = "Scanner definition file: Unknown macro " + macroName;
            CLog::GetInstance()->Log(kCategory, kError, message);
            throw CException(message, __FILE__, __LINE__);
        }
        defaults = &macro->second;
    }

    const ProductKey key = ReadKey(element, *defaults);
    LocalProductData entry(key, std::string(), std::string(), std::string());

    if (const ptree* name = MemberOrDefault(element, *defaults, "name"))
        entry.m_name = name->data();
    else
        entry.m_name = element.get<std::string>("name");  // the reader's missing-member error

    // A get_resources that is not a boolean is passed over like a missing one, so the defaults are
    // tried and then true is used.
    boost::optional<bool> getResources;
    if (const ptree* member = Member(element, "get_resources"))
        getResources = member->get_value_optional<bool>();
    if (!getResources)
        if (const ptree* member = Member(*defaults, "get_resources"))
            getResources = member->get_value_optional<bool>();
    entry.m_getResources = getResources.value_or(true);

    entry.m_localVersion = NotInstalledVersion;

    // The element's properties replace equally named default ones and add the rest: defaults {a:1,
    // b:2} with element {b:3, c:4} give {a:1, b:3, c:4}.
    if (const ptree* properties = Member(*defaults, "properties"))
        entry.m_properties = *properties;
    if (const ptree* properties = Member(element, "properties")) {
        for (const auto& property : *properties) {
            const auto existing = entry.m_properties.find(property.first);
            if (existing == entry.m_properties.not_found())
                entry.m_properties.push_back(property);
            else
                entry.m_properties.to_iterator(existing)->second = property.second;
        }
    }

    entry.m_uninstallers = SplitPaths(PlatformText(element, *defaults, "uninstaller", entry));
    entry.m_uninstallerMinVersion = PlatformText(element, *defaults, "uninstaller_min_version", entry);
    entry.RefreshUninstaller();

    // A copy is stored here, before the rules are read; the local entry is still used below for
    // macro expansion.
    m_products.push_back(entry);
    // operator[] creates the set even when no rule follows, so HasProduct is true for every stored
    // product.
    VersionFinderSet& set = m_finderSets[key];

    // Platform rules are added before the general ones; an element's own rules array replaces the
    // defaults' array instead of merging with it.
    if (!m_platform.empty())
        if (const ptree* rules = MemberOrDefault(element, *defaults, "rules_" + m_platform))
            AddRules(set, *rules, entry);
    if (const ptree* rules = MemberOrDefault(element, *defaults, "rules"))
        AddRules(set, *rules, entry);

    CLog::GetInstance()->Log(kCategory, kInfo, set.GetCount(), " scan rules to find (", key.m_sku, ",", key.m_type, ")");
}

std::string Scanner::PlatformText(const ptree& element, const ptree& defaults, const std::string& member,
                                  const LocalProductData& entry) const
{
    const ptree* node = MemberOrDefault(element, defaults, member);
    if (!node || (node->data().empty() && node->empty()))
        return std::string();

    std::string text = node->data();
    // The member may be plain text or an object keyed by platform name; a non-empty entry for
    // m_platform wins, and otherwise the node's own text is used, which is empty for an object.
    if (!m_platform.empty())
        if (const ptree* platformMember = Member(*node, m_platform); platformMember && !platformMember->data().empty())
            text = platformMember->data();

    // Path macros are expanded before product macros, and the second pass does not rescan inserted
    // values, so a product value containing "<data>" stays as written.
    return ExpandProductMacros(ExpandPathMacros(text), entry);
}

void Scanner::AddRules(VersionFinderSet& set, const ptree& rules, const LocalProductData& entry) const
{
    for (const auto& rule : rules) {
        // Each rule is an object whose first member names its kind and holds its argument; a rule
        // with no members, such as plain text, is skipped.
        if (rule.second.empty())
            continue;
        const std::string& kind = rule.second.front().first;
        const ptree& argument = rule.second.front().second;

        if (kind == "file") {
            set.AddFinder(std::make_unique<FileVersionFinder>(ExpandProductMacros(argument.data(), entry)));
        } else if (kind == "json") {
            set.AddFinder(std::make_unique<JsonVersionFinder>(ExpandProductMacros(argument.data(), entry)));
        } else if (kind == "regkey") {
            // The argument must have two or three children, taken in order as key path, value name
            // and extra; a missing extra becomes empty text.
            if (argument.size() != 2 && argument.size() != 3) {
                CLog::GetInstance()->Log(kCategory, kWarning,
                                         "Missing a string in RegkeyVersionFinder definition in json '", kind, "'");
                continue;
            }
            std::vector<std::wstring> strings;
            for (const auto& item : argument)
                strings.push_back(Utf8ToWide(item.second.data()));
            strings.resize(3);
            set.AddFinder(std::make_unique<RegKeyVersionFinder>(strings[0], strings[1], strings[2]));
        } else {
            CLog::GetInstance()->Log(kCategory, kWarning, "Could not add Unknown Rule '", kind, "'");
        }
    }
}

bool Scanner::HasProduct(const ProductKey& key) const
{
    return m_finderSets.count(key) != 0;
}

bool Scanner::SearchVersion(LocalProductData& entry) const
{
    entry.m_localVersion = NotInstalledVersion;
    // Reset first, so an entry without a finder set reports not installed.
    const auto set = m_finderSets.find(KeyOf(entry));
    if (set == m_finderSets.end())
        return false;
    bool itemFound = false;
    // The found flag and the result of FindVersion are ignored; true only means a finder set
    // exists for the key.
    set->second.FindVersion(entry.m_localVersion, itemFound);
    return true;
}

LocalProductData Scanner::FindProduct(const ProductKey& key)
{
    CLog::GetInstance()->Log(kCategory, kInfo, "Searching for (", key.m_sku, ", ", key.m_type, ")");

    // Relies on the order set by LoadDefinition; with duplicate keys the first entry is found.
    const auto entry =
        std::lower_bound(m_products.begin(), m_products.end(), key,
                         [](const LocalProductData& product, const ProductKey& wanted) { return KeyOf(product) < wanted; });
    if (entry == m_products.end() || KeyOf(*entry) != key)
        return LocalProductData(key, std::string(), NotInstalledVersion, std::string());

    if (SearchVersion(*entry))
        CLog::GetInstance()->Log(kCategory, kInfo, "Searching for ", key.m_sku, ", Found ", entry->m_name, "/",
                                 entry->m_localVersion);
    entry->RefreshUninstaller();
    return *entry;
}

std::vector<LocalProductData> Scanner::ScanAll()
{
    CTiming timing("Complete Scan", 2, true);
    CLog::GetInstance()->Log(kCategory, kInfo, "Complete Scan");
    for (auto& entry : m_products) {
        SearchVersion(entry);
        entry.RefreshUninstaller();
    }
    return m_products;
}

} // namespace Velmora::UpdateManager
