#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Velmora::Test {

// Entries of a ZIP archive: name (a relative path) and content, in the order they are stored.
using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// A ZIP archive of the entries, as bytes.
std::string ZipBytes(const ZipEntries& entries);

// Writes a ZIP archive of the entries to path (replacing it) and returns path.
std::string WriteZip(const std::string& path, const ZipEntries& entries);

// Writes a ZIP archive with an entry for each name, holding "content of <name>", and returns
// path. For archives where only the names matter, such as disk images for the stand-in tool.
std::string WriteZipOfNames(const std::string& path, const std::vector<std::string>& names);

} // namespace Velmora::Test
