#include "updatemanager/src/ZipExtraction.h"

#include "basictools/logger/CLog.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Zip/Decompress.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipCommon.h>
#include <Poco/Zip/ZipLocalFileHeader.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <set>
#include <utility>
#include <vector>

namespace Velmora {
namespace UpdateManager {

namespace {

const char* const kCategory = "install";

// Unix file type bits as ZIP tools store them in the upper half of the external attributes.
constexpr Poco::UInt32 kUnixTypeMask = 0170000;
constexpr Poco::UInt32 kUnixSymlink = 0120000;
constexpr Poco::UInt32 kUnixExecuteBits = 0111;

std::vector<std::string> SplitName(const std::string& name, bool atBackslash)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : name) {
        if (c == '/' || (atBackslash && c == '\\')) {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

// Why the entry called name must not be written below outDir, or an empty text when it may.
// The target is computed the way Decompress computes it, so the check and the write agree.
std::string RefusalReason(const std::string& name, const Poco::Path& outDir)
{
    if (name.empty())
        return "empty name";
    if (name.front() == '/' || name.front() == '\\')
        return "absolute path";
    // A backslash is a plain character here, but other systems read it as a separator.
    for (const std::string& part : SplitName(name, true)) {
        if (part == "..")
            return "path leaves the destination";
    }

    Poco::Path relative(name);
    if (relative.isAbsolute())
        return "absolute path";
    const Poco::Path target(outDir, relative);
    const std::string root = outDir.toString();
    const std::string full = target.toString();
    if (full.compare(0, root.size(), root) != 0)
        return "path leaves the destination";

    // Folders or files that already exist below the destination may be links to elsewhere;
    // writing through them would land outside. Dangling links count too.
    boost::filesystem::path walk(root);
    for (const std::string& part : SplitName(name, false)) {
        if (part.empty() || part == ".")
            continue;
        walk /= part;
        boost::system::error_code error;
        const boost::filesystem::file_status status = boost::filesystem::symlink_status(walk, error);
        if (boost::filesystem::is_symlink(status))
            return "path passes through the symbolic link " + walk.string();
        if (error || !boost::filesystem::exists(status))
            break;
    }
    return {};
}

struct DirectoryEntry {
    std::string name;
    bool symbolicLink = false;
    Poco::UInt32 executeBits = 0; // of a file made on a Unix host
};

std::uint64_t Read16(const unsigned char* at) { return at[0] | (at[1] << 8); }

std::uint64_t Read32(const unsigned char* at) { return Read16(at) | (Read16(at + 2) << 16); }

std::uint64_t Read64(const unsigned char* at) { return Read32(at) | (Read32(at + 4) << 32); }

// The central directory, which POCO reads but does not check: without it the archive is
// damaged (POCO would accept a file of garbage as an empty archive), and only it records which
// entries are symbolic links. Throws Poco::DataFormatException when it is missing or broken.
std::vector<DirectoryEntry> ReadCentralDirectory(std::istream& in)
{
    const auto fail = [](const char* what) { throw Poco::DataFormatException("damaged ZIP directory", what); };
    const std::size_t kEndRecord = 22;
    const std::size_t kMaxComment = 0xffff;

    in.seekg(0, std::ios::end);
    const std::uint64_t fileSize = static_cast<std::uint64_t>(in.tellg());
    if (!in || fileSize < kEndRecord)
        fail("no end record");
    const std::uint64_t tailSize = std::min<std::uint64_t>(fileSize, kEndRecord + kMaxComment + 20 + 56);
    std::vector<unsigned char> tail(tailSize);
    in.seekg(static_cast<std::streamoff>(fileSize - tailSize));
    in.read(reinterpret_cast<char*>(tail.data()), static_cast<std::streamsize>(tailSize));
    if (!in)
        fail("unreadable end record");

    // The last end record whose comment reaches exactly to the end of the file.
    std::size_t end = tailSize;
    for (std::size_t at = tailSize - kEndRecord + 1; at-- > 0;) {
        if (Read32(&tail[at]) == 0x06054b50 && at + kEndRecord + Read16(&tail[at + 20]) == tailSize) {
            end = at;
            break;
        }
    }
    if (end == tailSize)
        fail("no end record");
    std::uint64_t count = Read16(&tail[end + 10]);
    std::uint64_t size = Read32(&tail[end + 12]);
    std::uint64_t offset = Read32(&tail[end + 16]);
    std::uint64_t directoryEnd = fileSize - tailSize + end;
    if (count == 0xffff || size == 0xffffffff || offset == 0xffffffff) {
        if (end < 20 || Read32(&tail[end - 20]) != 0x07064b50)
            fail("no 64-bit end record locator");
        const std::uint64_t recordOffset = Read64(&tail[end - 12]);
        unsigned char record[56];
        in.seekg(static_cast<std::streamoff>(recordOffset));
        in.read(reinterpret_cast<char*>(record), sizeof record);
        if (!in || Read32(record) != 0x06064b50)
            fail("no 64-bit end record");
        count = Read64(record + 32);
        size = Read64(record + 40);
        offset = Read64(record + 48);
        directoryEnd = recordOffset;
    }
    if (offset > directoryEnd || size > directoryEnd - offset || count > size / 46)
        fail("directory out of place");

    std::vector<unsigned char> directory(static_cast<std::size_t>(size));
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(directory.data()), static_cast<std::streamsize>(size));
    if (!in)
        fail("unreadable directory");

    std::vector<DirectoryEntry> entries;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (size - at < 46 || Read32(&directory[at]) != 0x02014b50)
            fail("bad directory entry");
        const std::size_t nameLength = Read16(&directory[at + 28]);
        const std::size_t length = 46 + nameLength + Read16(&directory[at + 30]) + Read16(&directory[at + 32]);
        if (size - at < length)
            fail("bad directory entry");
        DirectoryEntry entry;
        entry.name.assign(reinterpret_cast<const char*>(&directory[at + 46]), nameLength);
        const bool unixHost = directory[at + 5] == Poco::Zip::ZipCommon::HS_UNIX;
        const Poco::UInt32 unixMode = unixHost ? static_cast<Poco::UInt32>(Read32(&directory[at + 38]) >> 16) : 0;
        entry.symbolicLink = (unixMode & kUnixTypeMask) == kUnixSymlink;
        entry.executeBits = unixMode & kUnixExecuteBits;
        entries.push_back(std::move(entry));
        at += length;
    }
    return entries;
}

// Decompress with every entry checked right before it is written.
class GuardedDecompress final : public Poco::Zip::Decompress {
public:
    GuardedDecompress(std::istream& in, const Poco::Path& outDir)
        : Poco::Zip::Decompress(in, outDir, false, false), m_outDir(outDir)
    {
        EError += Poco::delegate(this, &GuardedDecompress::OnError);
    }

    ~GuardedDecompress() override { EError -= Poco::delegate(this, &GuardedDecompress::OnError); }

    bool handleZipEntry(std::istream& zipStream, const Poco::Zip::ZipLocalFileHeader& header) override
    {
        const std::string reason = RefusalReason(header.getFileName(), m_outDir);
        if (!reason.empty()) {
            std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string> error(header, reason);
            EError.notify(this, error);
            return false;
        }
        return Poco::Zip::Decompress::handleZipEntry(zipStream, header);
    }

    std::size_t FailedEntries() const { return m_failed; }

private:
    void OnError(const void*, std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>& error)
    {
        ++m_failed;
        CLog::GetInstance()->Log(kCategory, kError, "Could not extract ", error.first.getFileName(), " (",
            error.second, ")");
    }

    Poco::Path m_outDir;
    std::size_t m_failed = 0;
};

void LogRefusal(const std::string& name, const std::string& reason)
{
    CLog::GetInstance()->Log(kCategory, kError, "Refused archive entry ", name, " (", reason, ")");
}

// Reads the whole archive once without writing: a damaged archive, or an entry that may not
// be written, refuses the archive before anything lands in the destination. The directory read
// is handed back for the permissions that Decompress does not restore.
bool CheckArchive(const std::string& archivePath, const Poco::Path& outDir, std::vector<DirectoryEntry>& directory)
{
    std::ifstream in(archivePath, std::ios::binary);
    if (!in)
        return false;
    directory = ReadCentralDirectory(in);
    in.clear();
    in.seekg(0);
    const Poco::Zip::ZipArchive archive(in);

    bool acceptable = true;
    std::set<std::string> localNames;
    for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it) {
        localNames.insert(it->second.getFileName());
        const std::string reason = RefusalReason(it->second.getFileName(), outDir);
        if (!reason.empty()) {
            LogRefusal(it->second.getFileName(), reason);
            acceptable = false;
        }
    }
    std::set<std::string> directoryNames;
    for (const DirectoryEntry& entry : directory) {
        directoryNames.insert(entry.name);
        const std::string reason = entry.symbolicLink ? std::string("symbolic link") : RefusalReason(entry.name, outDir);
        if (!reason.empty()) {
            LogRefusal(entry.name, reason);
            acceptable = false;
        }
    }
    if (directoryNames != localNames || directory.size() != localNames.size()) {
        CLog::GetInstance()->Log(kCategory, kError, "The directory of ", archivePath, " does not list its entries");
        acceptable = false;
    }
    return acceptable;
}

// Decompress writes every file with the default permissions, so a program packed by a Unix
// tool would come out unable to run. Execute bits are added where the archive has them, for
// the classes that may read the file; nothing is ever taken away. The paths were checked
// before extraction and no entry may be a link, so the change stays inside the destination.
void RestoreExecuteBits(const std::vector<DirectoryEntry>& directory, const Poco::Path& outDir)
{
    for (const DirectoryEntry& entry : directory) {
        if (entry.executeBits == 0 || entry.name.empty() || entry.name.back() == '/')
            continue;
        const boost::filesystem::path target = Poco::Path(outDir, Poco::Path(entry.name)).toString();
        boost::system::error_code error;
        const boost::filesystem::file_status status = boost::filesystem::symlink_status(target, error);
        if (error || !boost::filesystem::is_regular_file(status))
            continue;
        const auto current = static_cast<Poco::UInt32>(status.permissions());
        const Poco::UInt32 added = entry.executeBits & ((current & 0444) >> 2);
        boost::filesystem::permissions(target,
            static_cast<boost::filesystem::perms>(current | added), error);
        if (error)
            CLog::GetInstance()->Log(kCategory, kWarning, "Could not make ", target.string(), " executable: ",
                error.message());
    }
}

} // namespace

bool ExtractZipArchive(const std::string& archivePath, const std::string& destination)
{
    try {
        {
            std::ifstream probe(archivePath, std::ios::binary);
            if (!probe)
                return false;
        }
        Poco::Path outDir(destination);
        outDir.makeDirectory();
        std::vector<DirectoryEntry> directory;
        if (!CheckArchive(archivePath, outDir, directory))
            return false;

        std::ifstream in(archivePath, std::ios::binary);
        if (!in)
            return false;
        GuardedDecompress decompress(in, outDir);
        decompress.decompressAllFiles();
        if (decompress.FailedEntries() != 0)
            return false;
        RestoreExecuteBits(directory, outDir);
        return true;
    } catch (const Poco::Exception& error) {
        CLog::GetInstance()->Log(kCategory, kError, "Failed to extract ", archivePath, ": ", error.displayText());
    } catch (const std::exception& error) {
        CLog::GetInstance()->Log(kCategory, kError, "Failed to extract ", archivePath, ": ", error.what());
    }
    return false;
}

} // namespace UpdateManager
} // namespace Velmora
