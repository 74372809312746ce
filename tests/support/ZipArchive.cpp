/*
 * Builds ZIP archives from in-memory entries with Poco's Zip compressor, either into a string or
 * into a file. Both paths go through Compress, which stores the entries in the given order,
 * stamped with the current time.
 */
#include "tests/support/ZipArchive.h"

#include <Poco/DateTime.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>

#include <fstream>
#include <sstream>

namespace Velmora::Test {
namespace {

void Compress(std::ostream& out, const ZipEntries& entries)
{
    // The second argument declares the output seekable, which both string and file streams are.
    Poco::Zip::Compress compress(out, true);
    for (const auto& [name, content] : entries) {
        std::istringstream in(content);
        compress.addFile(in, Poco::DateTime(), Poco::Path(name));
    }
    // close writes the archive's central directory; without it the output is not a complete
    // archive.
    compress.close();
}

} // namespace

std::string ZipBytes(const ZipEntries& entries)
{
    std::ostringstream out;
    Compress(out, entries);
    return out.str();
}

std::string WriteZip(const std::string& path, const ZipEntries& entries)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    Compress(out, entries);
    return path;
}

std::string WriteZipOfNames(const std::string& path, const std::vector<std::string>& names)
{
    ZipEntries entries;
    for (const std::string& name : names)
        entries.emplace_back(name, "content of " + name);
    return WriteZip(path, entries);
}

} // namespace Velmora::Test
