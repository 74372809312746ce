/*
 * Serves a product release the way the resources server does, using a loopback server. Publish
 * serves the installer file under "/downloads/<name>" and a JSON description under the release's
 * API path, then returns the installer's URL. The installer route comes first because the
 * description carries its URL. The description's size and checksum come from the downloader's own
 * file helpers unless the release sets them. Routes are registered in percent-encoded form so they
 * match what the update manager requests.
 */
#include "tests/support/ResourcesSite.h"

#include "updatemanager/src/BackgroundDownloader.h"

#include <Poco/URI.h>

#include <boost/filesystem.hpp>

#include <cstdio>

namespace Velmora::Test {

namespace {

// The request target as the update manager's transfer puts it on the wire.
std::string WireTarget(const std::string& path)
{
    std::string encoded;
    // Percent-encodes characters not allowed in a URI, plus ';' and ',', and keeps '/':
    // "/downloads/My App.dmg" becomes "/downloads/My%20App.dmg".
    Poco::URI::encode(path, ";,", encoded);
    return encoded;
}

} // namespace

std::string ResourcesSite::Publish(const PublishedRelease& release)
{
    // An empty name takes the last part of the file path, so "/tmp/x/Setup.dmg" is published as
    // "Setup.dmg".
    const std::string installerName = release.installerName.empty()
        ? boost::filesystem::path(release.installerFile).filename().string()
        : release.installerName;
    const std::string installerTarget = InstallerTarget(installerName);
    m_server.ServeFile(WireTarget(installerTarget), release.installerFile, "application/octet-stream",
        release.installerBehaviour);

    std::string checksum;
    // Without announceChecksum the checksum stays empty, and DescriptionJson leaves the key out
    // altogether.
    if (release.announceChecksum)
        checksum = release.checksum.empty()
            ? UpdateManager::BackgroundDownloader::ComputeFileChecksum(release.installerFile)
            : release.checksum;
    // Any negative size means the file's own byte count; a size of 0 is announced as given.
    const std::int64_t size =
        release.size >= 0 ? release.size : UpdateManager::BackgroundDownloader::GetFileSize(release.installerFile);
    const std::string url = m_server.Url(installerTarget);
    m_server.ServeJson(WireTarget(DescriptionTarget(release.type, release.sku)),
        DescriptionJson(release, url, checksum, size));
    return url;
}

std::string ResourcesSite::ServerText() const
{
    const std::string base = m_server.BaseUrl();
    const std::string plain = "http://";
    return base.compare(0, plain.size(), plain) == 0 ? base.substr(plain.size()) : base;
}

std::string ResourcesSite::DescriptionTarget(const std::string& type, const std::string& sku)
{
    // The type and SKU are inserted raw; Publish encodes the whole target when it registers the
    // route.
    return "/api/resources/" + type + "/" + sku + "/mac/latest";
}

std::string ResourcesSite::InstallerTarget(const std::string& installerName)
{
    return "/downloads/" + installerName;
}

std::string ResourcesSite::DescriptionJson(const PublishedRelease& release, const std::string& url,
    const std::string& checksum, std::int64_t size)
{
    // Keys come in a fixed order, the platform versions only when non-empty, size as a bare
    // decimal number, and every text value goes through JsonText.
    std::string json = "{\"resources\": [{";
    json += "\"product_sku\": " + JsonText(release.sku);
    json += ", \"name\": " + JsonText(release.name.empty() ? release.sku : release.name);
    json += ", \"version\": " + JsonText(release.version);
    json += ", \"permalink\": " + JsonText(url);
    json += ", \"resources_site_link\": " + JsonText("https://resources.example.invalid/" + release.sku);
    if (!release.platformMinVersion.empty())
        json += ", \"platform_min_version\": " + JsonText(release.platformMinVersion);
    if (!release.platformMaxVersion.empty())
        json += ", \"platform_max_version\": " + JsonText(release.platformMaxVersion);
    json += ", \"size\": " + std::to_string(size);
    if (release.announceChecksum)
        json += ", \"checksum\": " + JsonText(checksum);
    json += "}]}\n";
    return json;
}

std::string ResourcesSite::JsonText(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': quoted += "\\\""; break;
        case '\\': quoted += "\\\\"; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '\t': quoted += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                quoted += escaped;
            } else {
                quoted += c;
            }
        }
    }
    return quoted + "\"";
}

} // namespace Velmora::Test
