#include "updatemanager/src/BackgroundDownloader.h"

#include "tests/support/ScopedTemporaryFolder.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <gtest/gtest.h>

#include <string>

namespace Velmora::UpdateManager {
namespace {

using Test::ScopedTemporaryFolder;

std::string PocoMd5(const std::string& bytes)
{
    Poco::MD5Engine engine;
    engine.update(bytes.data(), static_cast<unsigned>(bytes.size()));
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string PatternBytes(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7919u + (i >> 13)) & 0xff);
    return bytes;
}

TEST(BackgroundDownloaderFiles, ChecksumIsLowercaseMd5OfTheBytes)
{
    ScopedTemporaryFolder folder;
    EXPECT_EQ(BackgroundDownloader::ComputeFileChecksum(folder.Write("empty", "")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(BackgroundDownloader::ComputeFileChecksum(folder.Write("abc", "abc")), "900150983cd24fb0d6963f7d28e17f72");

    // Larger than one read, and not a multiple of any block size.
    const std::string bytes = PatternBytes((3u << 20) + 12345);
    EXPECT_EQ(BackgroundDownloader::ComputeFileChecksum(folder.Write("big", bytes)), PocoMd5(bytes));
}

TEST(BackgroundDownloaderFiles, ChecksumOfWhatCannotBeReadIsEmpty)
{
    ScopedTemporaryFolder folder;
    EXPECT_EQ(BackgroundDownloader::ComputeFileChecksum(folder.File("missing")), "");
    // A folder exists but cannot be read as a file: no digest of partial (here: no) content.
    EXPECT_EQ(BackgroundDownloader::ComputeFileChecksum(folder.Path().string()), "");
}

TEST(BackgroundDownloaderFiles, FileSizeIsZeroForWhatIsNotARegularFile)
{
    ScopedTemporaryFolder folder;
    EXPECT_EQ(BackgroundDownloader::GetFileSize(folder.Write("five", "12345")), 5);
    EXPECT_EQ(BackgroundDownloader::GetFileSize(folder.Write("empty", "")), 0);
    EXPECT_EQ(BackgroundDownloader::GetFileSize(folder.File("missing")), 0);
    EXPECT_EQ(BackgroundDownloader::GetFileSize(folder.Path().string()), 0);
}

} // namespace
} // namespace Velmora::UpdateManager
