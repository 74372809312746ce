/*
 * Tests ExtractZipArchive against real archives from WriteZip and against stored archives that
 * BuildZip writes byte by byte, so names, Unix modes and checksums can be set to what a hostile
 * tool would emit. BuildZip appends each local header and its data to the archive, collects the
 * matching central directory record in a separate string, then appends that directory and an end
 * record pointing at it. The tests check extracted contents and permission bits, and that hostile
 * paths, links and damaged input make extraction fail. ListTree is used afterwards to prove that
 * nothing appeared outside the destination.
 */
#include "updatemanager/src/ZipExtraction.h"

#include "tests/support/ScopedTemporaryFolder.h"
#include "tests/support/ZipArchive.h"

#include <Poco/Checksum.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using Velmora::Test::ScopedTemporaryFolder;
using Velmora::Test::WriteZip;
using Velmora::UpdateManager::ExtractZipArchive;

namespace {

std::string ReadFile(const fs::path& path)
{
    // Binary mode keeps the bytes exact for comparison; a missing file leaves the result empty, so
    // the comparison fails.
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const fs::path& path, const std::string& bytes)
{
    // Truncating lets a test rewrite the same archive path with a shorter archive without old
    // bytes left at the end.
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << bytes;
}

// One entry of a hand-made archive. The names in the local header and in the central directory
// are written exactly as given, so tests can say what a hostile tool would.
struct RawEntry {
    std::string name;
    std::string data;
    // Unix st_mode in octal: 0100644 is a regular file with rw-r--r--, and 0120777 marks a
    // symbolic link.
    std::uint32_t unixMode = 0100644;
    std::string centralName; // empty: same as name
    // When set, the recorded CRC is changed in both headers so it no longer matches the data.
    bool badCrc = false;
};

void Put16(std::string& out, std::uint16_t value)
{
    // ZIP fields are little-endian: 0x0201 becomes the bytes 0x01 then 0x02.
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>(value >> 8);
}

void Put32(std::string& out, std::uint32_t value)
{
    // Low half first, so 0x04034b50 is written as 50 4b 03 04.
    Put16(out, static_cast<std::uint16_t>(value & 0xffff));
    Put16(out, static_cast<std::uint16_t>(value >> 16));
}

// A stored (uncompressed) ZIP archive made by a Unix host.
std::string BuildZip(const std::vector<RawEntry>& entries)
{
    std::string archive;
    std::string central;
    for (const RawEntry& entry : entries) {
        Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
        crc.update(entry.data);
        // XOR with a nonzero constant always yields a value that differs from the true CRC.
        const std::uint32_t checksum = crc.checksum() ^ (entry.badCrc ? 0x5a5a5a5au : 0u);
        // The central record stores where this local header starts, so a reader can find the entry
        // from the directory.
        const std::uint32_t offset = static_cast<std::uint32_t>(archive.size());
        const std::string& centralName = entry.centralName.empty() ? entry.name : entry.centralName;

        // Local file header signature, followed by version 20, no flags, method 0 and a zero time.
        Put32(archive, 0x04034b50);
        Put16(archive, 20);
        Put16(archive, 0); // flags
        Put16(archive, 0); // stored
        Put16(archive, 0);
        Put16(archive, 0x21); // 1980-01-01
        Put32(archive, checksum);
        // Compressed and uncompressed sizes are equal because the data is stored as is.
        Put32(archive, static_cast<std::uint32_t>(entry.data.size()));
        Put32(archive, static_cast<std::uint32_t>(entry.data.size()));
        Put16(archive, static_cast<std::uint16_t>(entry.name.size()));
        // No extra field, so the name is followed directly by the data.
        Put16(archive, 0);
        archive += entry.name;
        archive += entry.data;

        Put32(central, 0x02014b50);
        Put16(central, (3 << 8) | 20); // made by Unix
        Put16(central, 20);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0x21);
        Put32(central, checksum);
        Put32(central, static_cast<std::uint32_t>(entry.data.size()));
        Put32(central, static_cast<std::uint32_t>(entry.data.size()));
        Put16(central, static_cast<std::uint16_t>(centralName.size()));
        // Extra field length, comment length, disk number and internal attributes are all zero.
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        // The Unix mode travels in the high 16 bits of the external attributes; 0100755 becomes
        // 0x81ED0000.
        Put32(central, entry.unixMode << 16);
        Put32(central, offset);
        // This name may differ from the local one, which lets a test check which name the
        // extractor acts on.
        central += centralName;
    }
    // The directory starts right after the last entry's data, and the end record records that
    // offset.
    const std::uint32_t centralOffset = static_cast<std::uint32_t>(archive.size());
    archive += central;
    // End of central directory record: two zero disk numbers, the entry count for this disk and in
    // total, the directory size and offset, and an empty comment, 22 bytes in all.
    Put32(archive, 0x06054b50);
    Put16(archive, 0);
    Put16(archive, 0);
    Put16(archive, static_cast<std::uint16_t>(entries.size()));
    Put16(archive, static_cast<std::uint16_t>(entries.size()));
    Put32(archive, static_cast<std::uint32_t>(central.size()));
    Put32(archive, centralOffset);
    Put16(archive, 0);
    return archive;
}

// Every path below root, relative, sorted; links are listed and not followed.
std::vector<std::string> ListTree(const fs::path& root)
{
    std::vector<std::string> found;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
        found.push_back(fs::relative(it->path(), root).generic_string());
    std::sort(found.begin(), found.end());
    return found;
}

TEST(ZipExtraction, ExtractsFoldersAndFilesOfARealArchive)
{
    ScopedTemporaryFolder temp;
    const fs::path archive = temp.Path() / "product.zip";
    WriteZip(archive.string(), {{"Product.app/Contents/Info.plist", "first file"},
                                   {"Product.app/Contents/MacOS/Product", std::string(100000, 'x')}});
    const fs::path destination = temp.Path() / "out";

    ASSERT_TRUE(ExtractZipArchive(archive.string(), destination.string()));

    EXPECT_EQ(ReadFile(destination / "Product.app/Contents/Info.plist"), "first file");
    EXPECT_EQ(ReadFile(destination / "Product.app/Contents/MacOS/Product"), std::string(100000, 'x'));
}

// A program packed by a Unix tool must still run after extraction; nothing else gains rights.
TEST(ZipExtraction, KeepsTheExecuteBitsTheArchiveRecords)
{
    ScopedTemporaryFolder temp;
    const fs::path archive = temp.Path() / "product.zip";
    // 0104755 carries the setuid bit on top of rwxr-xr-x; the test expects the execute bit to
    // survive and setuid to be dropped.
    WriteFile(archive, BuildZip({
        {"Product.app/Contents/MacOS/Product", "#!/bin/sh\n", 0100755},
        {"Product.app/Contents/Info.plist", "plist", 0100644},
        {"Product.app/Contents/MacOS/setuid-tool", "tool", 0104755},
    }));
    const fs::path destination = temp.Path() / "out";

    ASSERT_TRUE(ExtractZipArchive(archive.string(), destination.string()));

    const auto permissions = [&](const char* name) { return fs::status(destination / name).permissions(); };
    EXPECT_NE(permissions("Product.app/Contents/MacOS/Product") & fs::owner_exe, 0);
    EXPECT_EQ(permissions("Product.app/Contents/Info.plist") & (fs::owner_exe | fs::group_exe | fs::others_exe), 0);
    EXPECT_NE(permissions("Product.app/Contents/MacOS/setuid-tool") & fs::owner_exe, 0);
    EXPECT_EQ(permissions("Product.app/Contents/MacOS/setuid-tool") & fs::set_uid_on_exe, 0);
}

// Each archive has one honest entry beside a hostile one; the whole extraction must fail and
// nothing may appear outside the destination.
struct HostileCase {
    const char* label;
    std::vector<RawEntry> entries;
};

TEST(ZipExtraction, HostileEntriesNeverWriteOutsideTheDestination)
{
    ScopedTemporaryFolder temp;
    const fs::path destination = temp.Path() / "dest";
    const fs::path outside = temp.Path() / "outside";
    // This absolute target lies inside outside, so a successful write there would show up in
    // ListTree(outside).
    const std::string absoluteTarget = (outside / "absolute.txt").string();

    std::vector<HostileCase> cases = {
        {"parent climb", {{"good.txt", "good"}, {"../outside/evil.txt", "evil"}}},
        {"climb inside a folder", {{"good.txt", "good"}, {"sub/../../outside/evil.txt", "evil"}}},
        {"climb as a folder entry", {{"good.txt", "good"}, {"../outside/evildir/", ""}}},
        {"backslash climb", {{"good.txt", "good"}, {"..\\outside\\evil.txt", "evil"}}},
        {"absolute path", {{"good.txt", "good"}, {absoluteTarget, "evil"}}},
        {"home folder", {{"good.txt", "good"}, {"~/velmora-zip-test-evil.txt", "evil"}}},
        {"symbolic link entry then a file through it",
            {{"good.txt", "good"}, {"link", outside.string(), 0120777}, {"link/evil.txt", "evil"}}},
        {"directory names differ from the local names",
            {{"good.txt", "good"}, {"../outside/evil.txt", "evil", 0100644, "harmless.txt"}}},
    };

    for (const HostileCase& hostile : cases) {
        SCOPED_TRACE(hostile.label);
        // Both folders are reset for each case, so one case's leftovers cannot hide or fake
        // another's result.
        fs::remove_all(destination);
        fs::remove_all(outside);
        fs::create_directories(outside);
        fs::create_directories(destination);
        // The archive sits inside the destination, which is why "hostile.zip" is allowed in the
        // listing below.
        const fs::path archive = destination / "hostile.zip";
        WriteFile(archive, BuildZip(hostile.entries));

        EXPECT_FALSE(ExtractZipArchive(archive.string(), destination.string()));

        EXPECT_TRUE(ListTree(outside).empty());
        for (const std::string& path : ListTree(destination))
            EXPECT_TRUE(path == "hostile.zip" || path == "good.txt" || path == "link") << path;
        EXPECT_FALSE(fs::is_symlink(destination / "link"));
        EXPECT_FALSE(fs::exists(temp.Path() / "evil.txt"));
    }
    // The tilde case is only checked when HOME is set, since that is where an expanded "~/" would
    // land.
    const char* home = getenv("HOME");
    if (home)
        EXPECT_FALSE(fs::exists(fs::path(home) / "velmora-zip-test-evil.txt"));
}

TEST(ZipExtraction, DoesNotWriteThroughLinksAlreadyInTheDestination)
{
    ScopedTemporaryFolder temp;
    const fs::path destination = temp.Path() / "dest";
    const fs::path outside = temp.Path() / "outside";
    fs::create_directories(destination);
    fs::create_directories(outside);
    // A link already present in the destination points outside; an entry routed through it must
    // not reach the outside folder.
    fs::create_directory_symlink(outside, destination / "linked");
    // The link target does not exist, so following it would create a new file in outside.
    fs::create_symlink(outside / "dangling.txt", destination / "dangling.txt");
    const fs::path archive = temp.Path() / "a.zip";

    for (const char* name : {"linked/evil.txt", "dangling.txt"}) {
        SCOPED_TRACE(name);
        WriteFile(archive, BuildZip({{name, "evil"}}));

        EXPECT_FALSE(ExtractZipArchive(archive.string(), destination.string()));

        EXPECT_TRUE(ListTree(outside).empty());
    }
}

TEST(ZipExtraction, DamagedArchivesFail)
{
    ScopedTemporaryFolder temp;
    const std::string good = BuildZip({{"a.txt", "alpha"}, {"b/b.txt", "bravo"}});
    struct Damage {
        const char* label;
        std::string bytes;
    };
    const std::vector<Damage> cases = {
        {"garbage", std::string(4096, '\x7f')},
        {"empty file", ""},
        {"truncated in the middle", good.substr(0, good.size() / 2)},
        {"truncated directory", good.substr(0, good.size() - 10)},
        {"checksum mismatch", BuildZip({{"a.txt", "alpha", 0100644, "", true}})},
    };
    for (const Damage& damage : cases) {
        SCOPED_TRACE(damage.label);
        const fs::path destination = temp.Path() / "dest";
        // The destination is removed each time, so any folder it leaves comes only from that
        // damaged case.
        fs::remove_all(destination);
        const fs::path archive = temp.Path() / "damaged.zip";
        WriteFile(archive, damage.bytes);

        EXPECT_FALSE(ExtractZipArchive(archive.string(), destination.string()));
    }
    // An archive path that does not exist must also give false.
    EXPECT_FALSE(ExtractZipArchive((temp.Path() / "missing.zip").string(), (temp.Path() / "dest").string()));
}

} // namespace
