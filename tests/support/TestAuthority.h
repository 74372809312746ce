#pragma once

#include <string>

namespace Velmora::Test {

// Certificate material for TLS tests, made fresh for each test run (nothing expires in the
// repository): two certificate authorities, each with a server certificate for 127.0.0.1 and
// "localhost".
//  - the trusted authority is added to the process's default authorities: at start-up of any
//    program that links the loopback server, SSL_CERT_FILE is pointed at its certificate, so
//    OpenSSL's default verify paths trust it without touching the system's store;
//  - the rogue authority is trusted by nobody.
// Child processes (death tests, helpers started by tests) inherit the variables and reuse the same
// files. The files live in a temporary folder removed when the process that made them exits.
class TestAuthority final {
public:
    struct ServerIdentity {
        std::string certificateFile; // PEM, the server certificate followed by nothing else
        std::string privateKeyFile;  // PEM, unencrypted
    };

    static const TestAuthority& Instance();

    const std::string& Folder() const { return m_folder; }
    const std::string& TrustedCaFile() const { return m_trustedCaFile; }
    const std::string& RogueCaFile() const { return m_rogueCaFile; }
    const ServerIdentity& TrustedServer() const { return m_trustedServer; }
    const ServerIdentity& RogueServer() const { return m_rogueServer; }

    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

private:
    TestAuthority();
    ~TestAuthority();

    std::string m_folder;
    std::string m_trustedCaFile;
    std::string m_rogueCaFile;
    ServerIdentity m_trustedServer;
    ServerIdentity m_rogueServer;
    int m_ownerProcess = -1; // only the process that made the files removes them
};

} // namespace Velmora::Test
