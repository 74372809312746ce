#pragma once

#include <rapidxml/rapidxml.hpp>

#include <string>

namespace Velmora {

// A property-list file in XML form, read far enough to get string values out of its top-level
// dict. A missing, empty or malformed file gives an object that is not valid (nothing is
// thrown); test IsValid() before asking for values. Read-only after construction; one thread.
class PlistFile final {
public:
    explicit PlistFile(const std::string& path);
    PlistFile(const PlistFile&) = delete;
    PlistFile& operator=(const PlistFile&) = delete;

    bool IsValid() const { return m_dict != nullptr; }

    // The text of key's value when that value is a "string" element; defaultValue otherwise.
    std::string GetString(const std::string& key, const std::string& defaultValue) const;
    // As GetString, but throws std::out_of_range (key + " not found") when the key has no value
    // and std::invalid_argument (key + " is not a string") when the value is no "string" element.
    std::string GetRequiredString(const std::string& key) const;

private:
    rapidxml::xml_node<char>* FindValue(const std::string& key) const;

    // The document points into m_content, so m_content is declared first and never changes.
    std::string m_content;
    rapidxml::xml_document<char> m_document;
    rapidxml::xml_node<char>* m_dict = nullptr;
};

// CFBundleVersion (or, when that is empty, CFBundleShortVersionString) normalised to
// "a.b.c" or "a.b.c.d" with plain decimal numbers; "" when absent or badly formed. Never throws.
std::string GetBundleVersion(const PlistFile& plist);

} // namespace Velmora
