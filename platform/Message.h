#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Velmora::Platform {

// A small typed dictionary, the message unit of the helper channel (an XPC dictionary on
// macOS). Entries are strings (text without NUL) or data (any bytes, carried by length).
class Message final {
public:
    enum class eType : std::uint8_t { kString = 1, kData = 2 };
    struct Entry {
        eType type;
        std::string value;
        bool operator==(const Entry& other) const { return type == other.type && value == other.value; }
    };

    // Adds or replaces an entry.
    void SetString(const std::string& key, const std::string& value);
    void SetData(const std::string& key, const std::string& bytes);

    // True and the value when key holds an entry of that type; false otherwise (value untouched).
    bool GetString(const std::string& key, std::string& value) const;
    bool GetData(const std::string& key, std::string& bytes) const;

    const std::map<std::string, Entry>& Entries() const { return m_entries; }
    bool operator==(const Message& other) const { return m_entries == other.m_entries; }

private:
    bool Get(const std::string& key, eType type, std::string& value) const;

    std::map<std::string, Entry> m_entries;
};

} // namespace Velmora::Platform
