#pragma once

#include <string>

namespace Velmora::UpdateManager {

// Replaces the path macros "<pf86>", "<pf64>" (both empty here), "<data>" ("/Library/") and
// "<user>" (the home folder from HOME followed by "/", or "~/" without HOME). Other tokens in
// angle brackets are left as they are; inserted values are never expanded again.
std::string ExpandPathMacros(const std::string& text);

} // namespace Velmora::UpdateManager
