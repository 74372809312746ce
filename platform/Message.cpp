/*
 * Each key holds one typed entry in an ordered map. The setters replace whatever the key held
 * before, of either type. Both getters go through Get, which also compares the type. So after
 * SetData("k", ...), GetString("k", v) returns false and leaves v as it was.
 */
#include "platform/Message.h"

namespace Velmora::Platform {

void Message::SetString(const std::string& key, const std::string& value)
{
    m_entries[key] = Entry{eType::kString, value};
}

void Message::SetData(const std::string& key, const std::string& bytes)
{
    m_entries[key] = Entry{eType::kData, bytes};
}

bool Message::GetString(const std::string& key, std::string& value) const
{
    return Get(key, eType::kString, value);
}

bool Message::GetData(const std::string& key, std::string& bytes) const
{
    return Get(key, eType::kData, bytes);
}

// Matching on the type as well as the key keeps text and bytes from being read as each other.
bool Message::Get(const std::string& key, eType type, std::string& value) const
{
    const auto found = m_entries.find(key);
    if (found == m_entries.end() || found->second.type != type)
        return false;
    value = found->second.value;
    return true;
}

} // namespace Velmora::Platform
