#include "updatemanager/src/scanner/JsonVersionFinder.h"

#include "basictools/logger/CLog.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Velmora::UpdateManager {

JsonVersionFinder::JsonVersionFinder(const std::string& path) : FileVersionFinder(path) {}

bool JsonVersionFinder::FindVersion(std::string& version, bool& itemFound) const
{
    itemFound = ItemExists();
    if (!itemFound)
        return false;

    std::string found;
    try {
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(m_path, tree);
        found = tree.get_child("version").data();
    } catch (const std::exception& error) {
        // Stream errors (a folder, an unreadable file) come as std::exception, not as the
        // reader's own error type; they mean the same thing here.
        CLog::GetInstance()->Log("update_manager", kWarning, "Bad json syntax in file '", m_path, "': ", error.what());
        return false;
    }

    version = found;
    if (version.empty())
        return false;

    CLog::GetInstance()->Log("update_manager", kDebug, "JsonVersion: Found version ", version, " for item ", m_path);
    return true;
}

} // namespace Velmora::UpdateManager
