/*
 * Makes the TLS certificate files shared by a process and the processes it starts. Instance builds
 * one object on first use. Its constructor reuses the folder named by the environment variable
 * when that folder holds the trusted authority's certificate. Otherwise it generates two
 * authorities, each with a server certificate, writes them as PEM files and exports the variable.
 * Either way SSL_CERT_FILE then points at the trusted certificate, and only the process that
 * generated the files deletes them.
 */
#include "tests/support/TestAuthority.h"

#include <boost/filesystem.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace Velmora::Test {

namespace {

constexpr const char* kFolderVariable = "VELMORA_TEST_AUTHORITY_DIR";

// These deleters free keys and certificates on every path, including when Check throws halfway
// through building one.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

// Any OpenSSL failure becomes an exception, which ends the construction of the authority object.
void Check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test authority: ") + what);
}

Key NewKey()
{
    Key key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "key generation");
    return key;
}

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Both issuer and subject are set so that "hash" can read the subject's public key and
    // "keyid:always" the issuer's subject key identifier; X509_add_ext adds a copy, so the
    // extension is freed here.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    Check(extension != nullptr, "extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for subject's key, signed by issuerKey (self-signed when issuer is null).
Certificate MakeCertificate(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey,
    bool authority, long serial)
{
    Certificate certificate(X509_new());
    Check(certificate != nullptr, "certificate");
    X509* cert = certificate.get();
    // Version field 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from one day before now until 30 days after, so the files stay valid throughout a test
    // run.
    X509_gmtime_adj(X509_getm_notBefore(cert), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    X509_set_pubkey(cert, subjectKey);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Velmora Tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // With no issuer, the certificate names itself as issuer and is its own signing context, as a
    // root authority is.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert;
    if (authority) {
        AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        AddExtension(cert, signer, NID_subject_key_identifier, "hash");
    } else {
        AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
        AddExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        // "keyid:always" needs the issuer's subject key identifier, which only the authority
        // branch adds, so each authority is made before its server certificate.
        AddExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
    }
    Check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "signing");
    return certificate;
}

void WritePem(const std::string& path, X509* certificate, EVP_PKEY* key)
{
    std::FILE* file = std::fopen(path.c_str(), "w");
    Check(file != nullptr, "writing a PEM file");
    // A certificate is written when one is given, otherwise the key, unencrypted because no cipher
    // is passed; fclose's result is counted too, so a failed final write also throws.
    bool ok = certificate ? PEM_write_X509(file, certificate) == 1
                          : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    ok = std::fclose(file) == 0 && ok;
    Check(ok, "writing a PEM file");
}

void MakeAuthority(const std::string& folder, const std::string& prefix, const std::string& authorityName, long serial)
{
    Key authorityKey = NewKey();
    Certificate authority = MakeCertificate(authorityName, authorityKey.get(), nullptr, authorityKey.get(), true, serial);
    Key serverKey = NewKey();
    // The authority takes serial and its server certificate serial + 1.
    Certificate server = MakeCertificate("127.0.0.1", serverKey.get(), authority.get(), authorityKey.get(), false, serial + 1);
    WritePem(folder + "/" + prefix + "-ca.pem", authority.get(), nullptr);
    WritePem(folder + "/" + prefix + "-server.pem", server.get(), nullptr);
    WritePem(folder + "/" + prefix + "-server-key.pem", nullptr, serverKey.get());
}

} // namespace

const TestAuthority& TestAuthority::Instance()
{
    static TestAuthority instance;
    return instance;
}

TestAuthority::TestAuthority()
{
    const char* inherited = std::getenv(kFolderVariable);
    // An inherited folder is used only when its trusted certificate exists; a variable that names
    // a removed folder leads to new files.
    if (inherited && boost::filesystem::exists(std::string(inherited) + "/trusted-ca.pem")) {
        m_folder = inherited;
    } else {
        m_folder = (boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("velmora-test-ca-%%%%-%%%%"))
                       .string();
        boost::filesystem::create_directories(m_folder);
        m_ownerProcess = static_cast<int>(::getpid());
        // For process id 100, the trusted pair gets serials 1600 and 1601 and the rogue pair 1604
        // and 1605, so no two certificates made in one run share a serial.
        const long serial = static_cast<long>(::getpid()) * 16;
        MakeAuthority(m_folder, "trusted", "Velmora Test Authority", serial);
        MakeAuthority(m_folder, "rogue", "Velmora Rogue Authority", serial + 4);
        ::setenv(kFolderVariable, m_folder.c_str(), 1);
    }
    // These paths are set in both branches, from the same fixed names that MakeAuthority writes.
    m_trustedCaFile = m_folder + "/trusted-ca.pem";
    m_rogueCaFile = m_folder + "/rogue-ca.pem";
    m_trustedServer = {m_folder + "/trusted-server.pem", m_folder + "/trusted-server-key.pem"};
    m_rogueServer = {m_folder + "/rogue-server.pem", m_folder + "/rogue-server-key.pem"};
    ::setenv("SSL_CERT_FILE", m_trustedCaFile.c_str(), 1);
}

TestAuthority::~TestAuthority()
{
    // A process that reused an inherited folder still holds -1 here, and a forked child holds its
    // parent's id, so neither of them removes the files.
    if (m_ownerProcess != static_cast<int>(::getpid()))
        return;
    boost::system::error_code ignored;
    boost::filesystem::remove_all(m_folder, ignored);
}

} // namespace Velmora::Test
