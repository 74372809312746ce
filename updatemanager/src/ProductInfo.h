#pragma once

#include "updatemanager/src/BackgroundDownloader.h"
#include "updatemanager/src/Installer.h"
#include "updatemanager/src/LocalProductData.h"
#include "updatemanager/src/ProductKey.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace Velmora {
namespace UpdateManager {

// The update manager's complete record of one product: what is known locally, what the
// resources server's description says, the installer (which holds the product's status) and
// the downloader. The description fields stay empty, false or 0 until a description is taken.
//
// A copy copies every field and the installer but shares the downloader, so a download keeps
// running whichever copy of the record is looked at. Threads: owned by the update manager's
// thread; the installer and the downloader say what their worker threads touch.
struct ProductInfo {
    ProductInfo();

    LocalProductData m_localData;
    std::string m_latestVersion;
    // Installer download URL; the installer's file name is the text after its last "/".
    std::string m_url;
    std::string m_productPageUrl;
    // "file://" URL of the release notes written to disk; "" when none were written.
    std::string m_releaseNotesUrl;
    // Lowest and highest supported system versions; "" means no limit.
    std::string m_platformMinVersion;
    std::string m_platformMaxVersion;
    std::string m_platformDisplayVersion;
    bool m_only64Bit = false;
    // Expected installer size in bytes; 0 when unknown.
    std::uint64_t m_size = 0;
    // Expected installer checksum; "" when unknown.
    std::string m_checksum;
    std::set<ProductKey> m_aliases;
    Installer m_installer;
    std::shared_ptr<BackgroundDownloader> m_downloader;
};

// Whether the product's latest release can run on this computer: a 64-bit-only release needs
// the machine name "x86_64", and the system version must lie within the platform limits (a
// maximum of "10.15" admits every 10.15.x). A system version that cannot be told counts as
// supported. Never throws.
bool IsSupportedOnThisSystem(const ProductInfo& info);

// The same test for a given machine name (null when the system could not tell) and system
// version text; IsSupportedOnThisSystem passes this computer's.
bool IsSupportedOn(const ProductInfo& info, const char* machineName, const std::string& systemVersion);

} // namespace UpdateManager
} // namespace Velmora
