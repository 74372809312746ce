/*
 * Reads a property list file and answers string lookups in its top-level dictionary. The
 * constructor parses the file, finds the first "plist" element and keeps its first "dict" child.
 * If any step fails, no dictionary is kept and every lookup behaves as if the key were missing.
 * FindValue pairs each "key" element with the node right after it, and the getters require that
 * node to be a "string" element.
 */
#include "basictools/xml_tools/PlistFile.h"

#include "basictools/xml_tools/XmlTools.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Velmora {

namespace {

bool NameIs(const rapidxml::xml_node<char>* node, const std::string& name)
{
    return std::string(node->name(), node->name_size()) == name;
}

// Leading blanks skipped, then the leading decimal digits; the rest of the text is ignored.
// Fails when no digit comes first or the number does not fit in 64 bits.
std::optional<std::uint64_t> LeadingNumber(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
        return std::nullopt;
    std::uint64_t number = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        // The check runs before multiplying: a digit is added only while number * 10 + digit stays
        // within the 64-bit maximum.
        if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

} // namespace

PlistFile::PlistFile(const std::string& path)
{
    try {
        // ReadXmlFile can fail by returning false or by throwing; both leave the object without a
        // dictionary.
        if (!ReadXmlFile(path, m_document, m_content))
            return;
    } catch (const std::exception&) {
        // A malformed file is simply not valid.
        return;
    }
    rapidxml::xml_node<char>* plist = m_document.first_node();
    // Skips declarations and other non-element nodes that come before the root.
    while (plist && !(plist->type() == rapidxml::node_element && NameIs(plist, "plist")))
        plist = plist->next_sibling();
    if (!plist)
        return;
    for (rapidxml::xml_node<char>* child = plist->first_node(); child; child = child->next_sibling()) {
        if (child->type() == rapidxml::node_element && NameIs(child, "dict")) {
            m_dict = child;
            return;
        }
    }
}

rapidxml::xml_node<char>* PlistFile::FindValue(const std::string& key) const
{
    if (!m_dict)
        return nullptr;
    for (rapidxml::xml_node<char>* node = m_dict->first_node(); node; node = node->next_sibling()) {
        if (node->type() != rapidxml::node_element || !NameIs(node, "key"))
            continue;
        // Only the first matching key counts. Its next sibling is returned whatever its kind, or
        // null when the key is the dictionary's last node.
        if (std::string(node->value(), node->value_size()) == key)
            return node->next_sibling();
    }
    return nullptr;
}

std::string PlistFile::GetString(const std::string& key, const std::string& defaultValue) const
{
    const rapidxml::xml_node<char>* value = FindValue(key);
    if (value && value->type() == rapidxml::node_element && NameIs(value, "string"))
        return value->value();
    return defaultValue;
}

std::string PlistFile::GetRequiredString(const std::string& key) const
{
    const rapidxml::xml_node<char>* value = FindValue(key);
    if (!value)
        throw std::out_of_range(key + " not found");
    if (value->type() != rapidxml::node_element || !NameIs(value, "string"))
        throw std::invalid_argument(key + " is not a string");
    return value->value();
}

std::string GetBundleVersion(const PlistFile& plist)
{
    std::string version = plist.GetString("CFBundleVersion", "");
    if (version.empty())
        version = plist.GetString("CFBundleShortVersionString", "");

    std::vector<std::string> parts;
    std::string part;
    // Empty parts are skipped, so "1..2.3" and ".1.2.3." both split into "1", "2" and "3".
    for (char c : version) {
        if (c != '.') {
            part += c;
        } else if (!part.empty()) {
            parts.push_back(part);
            part.clear();
        }
    }
    if (!part.empty())
        parts.push_back(part);
    if (parts.size() < 3)
        return {};

    std::string result;
    for (std::size_t i = 0; i < 3; ++i) {
        // Each of the first three parts must start with digits. "1.2b.3" gives "1.2.3", but
        // "1.x.3" or a two-part version gives "".
        const auto number = LeadingNumber(parts[i]);
        if (!number)
            return {};
        // to_string drops leading zeros, so "01.002.3" gives "1.2.3".
        result += (i ? "." : "") + std::to_string(*number);
    }
    if (parts.size() > 3) {
        // A fourth part is kept only when it parses; a bad one is dropped without failing the
        // version. Parts after the fourth are ignored.
        if (const auto fourth = LeadingNumber(parts[3]))
            result += "." + std::to_string(*fourth);
    }
    return result;
}

} // namespace Velmora
