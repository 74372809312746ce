#pragma once

#include <string>

namespace Velmora {
namespace UpdateManager {

// Extracts every entry of the ZIP archive at archivePath below destination (created when
// missing), keeping the archive's folders and removing files that could not be completed.
// Nothing is ever written outside destination: an entry whose name is absolute, climbs with
// "..", is stored as a symbolic link, or would pass through a symbolic link already inside
// destination is refused. Returns true only when every entry was extracted; a refused entry,
// a damaged archive or an unreadable file gives false after a log line (category "install").
// Never throws.
bool ExtractZipArchive(const std::string& archivePath, const std::string& destination);

} // namespace UpdateManager
} // namespace Velmora
