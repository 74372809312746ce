/*
 * Expands path macros by passing a fixed name-to-value lookup to a general scan that finds "<...>"
 * tokens and replaces those the lookup knows.
 */
#include "updatemanager/src/scanner/ExpandPathMacros.h"

#include <cstdlib>

namespace Velmora::UpdateManager {

namespace {

bool PathMacroValue(const std::string& name, std::string& value)
{
    if (name == "pf86" || name == "pf64")
        value.clear();
    else if (name == "data")
        value = "/Library/";
    else if (name == "user")
        value = "~/";
    else
        return false;

    // Only a leading "~" is replaced: with HOME "/home/a", "~/" becomes "/home/a/".
    if (!value.empty() && value[0] == '~') {
        if (const char* home = std::getenv("HOME"))
            value.replace(0, 1, home);
    }
    return true;
}

} // namespace

std::string ExpandPathMacros(const std::string& text)
{
    return ReplaceMacros(text, PathMacroValue);
}

std::string ReplaceMacros(const std::string& text,
    const std::function<bool(const std::string& name, std::string& value)>& valueOf)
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
        // The name runs to the first ">" after the "<", so "<a<b>" asks for "a<b"; an unknown name
        // makes the scan skip past its ">".
        if (!valueOf(result.substr(open + 1, close - open - 1), value)) {
            position = close + 1;
            continue;
        }
        result.replace(open, close - open + 1, value);
        // With "<data>x" the scan resumes at index 9, just past "/Library/", so inserted text is
        // never scanned again.
        position = open + value.size();
    }
    return result;
}

} // namespace Velmora::UpdateManager
