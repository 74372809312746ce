#pragma once

#include <Poco/Net/InvalidCertificateHandler.h>
#include <Poco/Net/PrivateKeyPassphraseHandler.h>

#include <string>
#include <vector>

namespace Poco::Velmora {

// Answers every private-key passphrase request with the empty passphrase: no prompt, no log.
// Called on whichever thread performs a TLS handshake.
class MyEmptyPassphraseHandler : public Poco::Net::PrivateKeyPassphraseHandler {
public:
    explicit MyEmptyPassphraseHandler(bool onServerSide);
    ~MyEmptyPassphraseHandler() override;

    void onPrivateKeyRequested(const void* sender, std::string& privateKey) override;
};

// Rejects every certificate that fails verification, after one error line describing it. There
// is no way to accept such a certificate. Called on whichever thread performs a TLS handshake,
// possibly on several at once; it keeps no state.
class MyRejectCertificateHandler : public Poco::Net::InvalidCertificateHandler {
public:
    explicit MyRejectCertificateHandler(bool handleErrorsOnServerSide);
    ~MyRejectCertificateHandler() override;

    void onInvalidCertificate(const void* sender, Poco::Net::VerificationErrorArgs& errorCert) override;
};

// The certificate authorities the system trusts besides the system's own, one PEM certificate per
// string. Deciphered from the build's enciphered list on the first call; kept until exit.
const std::vector<std::string>& TrustedCertificates();

// Prepares the TLS library's default client context once per process: the two handlers above and
// a context that trusts TrustedCertificates() and the system's default authorities. Every
// Poco::Net::HTTPSClientSession made with only a host and a port uses it afterwards.
// Construct it on the thread that will start requests, before any request; constructing more
// (in the same process) only counts the TLS library's initialisation. Never throws for a context
// that cannot be built (that is logged; HTTPS requests then fail to connect).
class SSLContextInitializer {
public:
    SSLContextInitializer();
    virtual ~SSLContextInitializer();
    SSLContextInitializer(const SSLContextInitializer&) = delete;
    SSLContextInitializer& operator=(const SSLContextInitializer&) = delete;
};

} // namespace Poco::Velmora
