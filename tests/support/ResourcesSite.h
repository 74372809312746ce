#pragma once

#include "tests/support/LoopbackServer.h"

#include <cstdint>
#include <string>

namespace Velmora::Test {

// One product release as the resources server describes it.
struct PublishedRelease {
    std::string sku;
    std::string type = "soft";
    std::string name;          // "" publishes the SKU as the name
    std::string version;
    std::string installerFile; // the installer on disk, served with Range support
    std::string installerName; // its name in the download URL; "" takes the file's own name
    // The announced checksum and size; by default the MD5 text and byte count of the file.
    bool announceChecksum = true;
    std::string checksum;      // "" with announceChecksum: the file's MD5
    std::int64_t size = -1;    // -1: the file's size
    std::string platformMinVersion;
    std::string platformMaxVersion;
    // How the installer is served (slow, dropped, failing...).
    RouteBehaviour installerBehaviour;
};

// The maker's resources server, played by a loopback server: a release's description at
// "/api/resources/<type>/<SKU>/mac/latest" (a JSON object with one element in "resources") and
// its installer at "/downloads/<installer name>". Shared by the tests and the demo's server
// program so both answer the same way. Thread: the owner's; the server answers on its own threads.
class ResourcesSite final {
public:
    explicit ResourcesSite(LoopbackServer& server) : m_server(server) {}

    // Publishes (or replaces) a release; returns the installer's download URL.
    std::string Publish(const PublishedRelease& release);

    // The updater's --server value for this site: "127.0.0.1:<port>" (or the https:// URL).
    std::string ServerText() const;

    static std::string DescriptionTarget(const std::string& type, const std::string& sku);
    static std::string InstallerTarget(const std::string& installerName);
    // The server's answer for a release whose installer is at url.
    static std::string DescriptionJson(const PublishedRelease& release, const std::string& url,
        const std::string& checksum, std::int64_t size);
    static std::string JsonText(const std::string& text);

private:
    LoopbackServer& m_server;
};

} // namespace Velmora::Test
