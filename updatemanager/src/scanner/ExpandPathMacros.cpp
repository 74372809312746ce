#include "updatemanager/src/scanner/ExpandPathMacros.h"

#include <cstdlib>

namespace Velmora::UpdateManager {

namespace {

bool MacroValue(const std::string& token, std::string& value)
{
    if (token == "<pf86>" || token == "<pf64>")
        value.clear();
    else if (token == "<data>")
        value = "/Library/";
    else if (token == "<user>")
        value = "~/";
    else
        return false;

    if (!value.empty() && value[0] == '~') {
        if (const char* home = std::getenv("HOME"))
            value.replace(0, 1, home);
    }
    return true;
}

} // namespace

std::string ExpandPathMacros(const std::string& text)
{
    std::string result = text;
    std::string::size_type position = 0;
    while (true) {
        const auto open = result.find('<', position);
        if (open == std::string::npos)
            break;
        const auto close = result.find('>', open);
        if (close == std::string::npos)
            break;

        std::string value;
        if (!MacroValue(result.substr(open, close - open + 1), value)) {
            position = close + 1;
            continue;
        }
        result.replace(open, close - open + 1, value);
        position = open + value.size();
    }
    return result;
}

} // namespace Velmora::UpdateManager
