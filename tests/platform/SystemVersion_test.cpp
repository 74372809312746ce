/*
 * Tests reading the system product version from a property list whose path is set process-wide.
 * The fixture saves the configured path in SetUp and restores it in TearDown, so each test can
 * point the reader at files in its temporary folder without affecting later tests. A missing or
 * unparsable file gives an empty version, while a readable file without a string ProductVersion
 * throws.
 */
#include "platform/SystemVersion.h"

#include "support/ScopedTemporaryFolder.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Velmora;

namespace {

class SystemVersionTest : public ::testing::Test {
protected:
    void SetUp() override { m_previous = Platform::GetSystemVersionPlistPath(); }
    void TearDown() override { Platform::SetSystemVersionPlistPath(m_previous); }

    // Wraps dictBody in a plist header and dict element, writes it as SystemVersion.plist and
    // makes it the configured file; each call overwrites the same file.
    std::string UseFile(const std::string& dictBody)
    {
        const std::string path = m_folder.Write(
            "SystemVersion.plist", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" +
                                       dictBody + "</dict>\n</plist>\n");
        Platform::SetSystemVersionPlistPath(path);
        return path;
    }

    std::string m_previous;
    Velmora::Test::ScopedTemporaryFolder m_folder;
};

TEST_F(SystemVersionTest, DefaultsToTheSystemFile)
{
    // m_previous was read in SetUp before any test changed the path, so it holds the default.
    EXPECT_EQ("/System/Library/CoreServices/SystemVersion.plist", m_previous);
}

TEST_F(SystemVersionTest, ReadsProductVersionFromTheConfiguredFile)
{
    UseFile("\t<key>ProductName</key>\n\t<string>Mac OS X</string>\n"
            "\t<key>ProductVersion</key>\n\t<string>10.15.7</string>\n");
    EXPECT_EQ("10.15.7", Platform::GetSystemVersion());

    Platform::SetSystemVersionPlistPath(m_folder.File("missing.plist"));
    EXPECT_EQ("", Platform::GetSystemVersion());
    Platform::SetSystemVersionPlistPath(m_folder.Write("broken.plist", "<plist><dict>"));
    EXPECT_EQ("", Platform::GetSystemVersion());
}

TEST_F(SystemVersionTest, MissingOrNonStringVersionThrows)
{
    UseFile("\t<key>ProductName</key>\n\t<string>Mac OS X</string>\n");
    // With no ProductVersion key the read throws out_of_range.
    EXPECT_THROW(Platform::GetSystemVersion(), std::out_of_range);
    UseFile("\t<key>ProductVersion</key>\n\t<integer>10</integer>\n");
    // A ProductVersion whose value is an integer instead of a string throws invalid_argument.
    EXPECT_THROW(Platform::GetSystemVersion(), std::invalid_argument);
}

} // namespace
