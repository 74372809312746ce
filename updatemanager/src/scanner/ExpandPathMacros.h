#pragma once

#include <functional>
#include <string>

namespace Velmora::UpdateManager {

// Replaces the path macros "<pf86>", "<pf64>" (both empty here), "<data>" ("/Library/") and
// "<user>" (the home folder from HOME followed by "/", or "~/" without HOME). Other tokens in
// angle brackets are left as they are; inserted values are never expanded again.
std::string ExpandPathMacros(const std::string& text);

// The macro walk shared by the path and product macros: every "<name>" (up to the first ">"
// after a "<") for which valueOf gives a value is replaced by it; other tokens stay, and the
// scan goes on after an inserted value, so values are never expanded again.
std::string ReplaceMacros(const std::string& text,
    const std::function<bool(const std::string& name, std::string& value)>& valueOf);

} // namespace Velmora::UpdateManager
