/*
 * Checks that ProductStatusName gives each status value 0 to 16 its text and gives any other value
 * one fallback text. It also checks that the download, install and uninstall groups cover the
 * values 4–7, 9–11 and 12–14.
 */
#include "updatemanager/src/ProductStatus.h"

#include <gtest/gtest.h>

using namespace Velmora::UpdateManager;

namespace {

TEST(ProductStatusName, NamesEveryStatusAndRejectsTheRest)
{
    const char* names[] = {"unknown", "up-to-date", "update needed", "waiting for other downloads",
                           "download in progress", "download paused", "download interrupted", "download error",
                           "installer available", "installer start", "install in progress", "install complete",
                           "uninstaller start", "uninstall in progress", "uninstall complete",
                           "latest update doesn't support this OS", "error"};
    // The array index equals the status value, so the order of the names matters.
    for (unsigned status = 0; status <= 16; ++status)
        EXPECT_EQ(names[status], ProductStatusName(status));
    // The enum value is accepted as well as a plain number, and names the same entry as 15.
    EXPECT_EQ("latest update doesn't support this OS", ProductStatusName(ProductStatus::UnsupportedOS));
    EXPECT_EQ("<error state unknown>", ProductStatusName(17u));
    EXPECT_EQ("<error state unknown>", ProductStatusName(0xFFFFFFFFu));
}

TEST(ProductStatusName, StatusGroups)
{
    // Going to 17 shows that a value past the end belongs to no group; 0–3, 8, 15 and 16 are in
    // none either.
    for (unsigned status = 0; status <= 17; ++status) {
        EXPECT_EQ(status >= 4 && status <= 7, IsDownloadStatus(status)) << status;
        EXPECT_EQ(status >= 9 && status <= 11, IsInstallStatus(status)) << status;
        EXPECT_EQ(status >= 12 && status <= 14, IsUninstallStatus(status)) << status;
    }
}

} // namespace
