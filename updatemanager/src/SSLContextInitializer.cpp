/*
 * Sets up, once per process, the default TLS client context of Poco's SSL manager. It installs two
 * handlers: one answers every passphrase request with empty text, the other logs and rejects each
 * certificate that fails verification. It then writes the deciphered trusted authorities to a
 * fresh temporary file and builds a client context from it. The constructor tries a list of
 * folders for that file and stops at the first where both file and context succeed. A private-key
 * factory registered under a fixed name marks the setup as done, under a mutex, and each
 * destructor gives back the TLS library initialisation its constructor took.
 */
#include "updatemanager/src/SSLContextInitializer.h"

#include "basictools/Resources.h"
#include "basictools/logger/CLog.h"
#include "updatemanager/src/TextCipher.h"

#include <Poco/Crypto/Crypto.h>
#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/PrivateKeyFactory.h>
#include <Poco/Net/PrivateKeyFactoryMgr.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/VerificationErrorArgs.h>
#include <Poco/TemporaryFile.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

namespace Poco::Velmora {

// Made by the build from the repository's certificate list (see updatemanager/CMakeLists.txt).
extern const std::size_t kTrustedCertificatesSize;
// The key is read up to its terminating zero (its length comes from strlen below); the data holds
// kTrustedCertificatesSize enciphered bytes.
extern const char kTrustedCertificatesKey[];
extern const unsigned char kTrustedCertificatesData[];

namespace {

// This unit's texts are enciphered while it compiles, with its own date and time as the key.
constexpr char kUnitKey[] = __DATE__ __TIME__;

// A literal that reaches the binary only enciphered; deciphered where it is used.
#define VELMORA_HIDDEN_TEXT(literal) \
    ([] { \
        static constexpr auto hidden = EncipherLiteral(literal, kUnitKey); \
        return DecipherText(hidden, kUnitKey); \
    }())

// Registered as a private-key factory name only to mark the setup as done; once it is present,
// later constructors return early.
constexpr const char* kFactoryName = "MyEmptyPassphraseHandler";
constexpr const char* kCategory = "init";
// OpenSSL cipher string: every cipher except anonymous Diffie-Hellman, low-strength, export-grade
// and MD5-based ones, ordered by strength.
constexpr const char* kCipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";
// Poco format for the logged certificate dates: abbreviated weekday, day, abbreviated month, year,
// time and time zone.
constexpr const char* kTimeFormat = "%w, %d %b %Y %H:%M:%S %Z";

// Makes the check at the start of the setup and the factory registration that ends it a single
// step for threads that construct at the same time.
std::mutex s_setupMutex;

bool Admits(const char* category, int level)
{
    // A message passes when the category's threshold is not above its level; callers test this
    // first so that a suppressed line costs no deciphering or formatting.
    return ::Velmora::CLog::GetInstance()->GetCategoryLevel(category) <= level;
}

// Writes the list into a file that this attempt creates itself: a file or link placed there
// beforehand by someone else is never written through, so nobody can slip an authority in.
void WriteCertificates(Poco::TemporaryFile& file)
{
    // O_CREAT with O_EXCL fails on any existing entry, links included, and O_NOFOLLOW refuses a
    // link. Mode 0600 leaves the file readable only by its owner, and O_CLOEXEC keeps the
    // descriptor out of programs the process starts.
    const int fd = ::open(file.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::FILE* stream = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (!stream) {
        // When only fdopen failed, the descriptor opened here must be closed by hand, since no
        // stream owns it yet.
        if (fd >= 0)
            ::close(fd);
        else if (errno == EEXIST)
            file.keep(); // not ours to remove
        throw std::runtime_error(VELMORA_HIDDEN_TEXT("Cannot open the temporary certificate file ") + file.path());
    }
    bool written = true;
    for (const std::string& certificate : TrustedCertificates())
        written = written && std::fputs(certificate.c_str(), stream) >= 0 && std::fputc('\n', stream) != EOF;
    // fclose is evaluated first, so the stream is always closed; a failed close, where buffered
    // data may never have reached the file, also counts as a failed write.
    written = std::fclose(stream) == 0 && written;
    if (!written)
        throw std::runtime_error(VELMORA_HIDDEN_TEXT("Cannot write the temporary certificate file ") + file.path());
}

} // namespace

MyEmptyPassphraseHandler::MyEmptyPassphraseHandler(bool onServerSide) : PrivateKeyPassphraseHandler(onServerSide) {}

MyEmptyPassphraseHandler::~MyEmptyPassphraseHandler() = default;

void MyEmptyPassphraseHandler::onPrivateKeyRequested(const void*, std::string& privateKey)
{
    // Clearing the output yields the empty passphrase whatever text the caller passed in.
    privateKey.clear();
}

MyRejectCertificateHandler::MyRejectCertificateHandler(bool handleErrorsOnServerSide)
    : InvalidCertificateHandler(handleErrorsOnServerSide)
{
}

MyRejectCertificateHandler::~MyRejectCertificateHandler() = default;

void MyRejectCertificateHandler::onInvalidCertificate(const void*, Poco::Net::VerificationErrorArgs& errorCert)
{
    // Runs inside the TLS library's verification callback: nothing may escape from here.
    try {
        const std::string category = VELMORA_HIDDEN_TEXT("tls");
        // The certificate's names and dates are fetched and formatted only when error level is
        // admitted for this category.
        if (Admits(category.c_str(), ::Velmora::kError)) {
            const Poco::Net::X509Certificate& certificate = errorCert.certificate();
            ::Velmora::CLog::GetInstance()->Log(category.c_str(), ::Velmora::kError,
                VELMORA_HIDDEN_TEXT("Certificate rejected: "), errorCert.errorMessage(),
                VELMORA_HIDDEN_TEXT(" (error "), errorCert.errorNumber(),
                VELMORA_HIDDEN_TEXT(", depth "), errorCert.errorDepth(),
                VELMORA_HIDDEN_TEXT("); issuer: "), certificate.issuerName(),
                VELMORA_HIDDEN_TEXT("; subject: "), certificate.subjectName(),
                VELMORA_HIDDEN_TEXT("; common name: "), certificate.commonName(),
                VELMORA_HIDDEN_TEXT("; valid from: "), Poco::DateTimeFormatter::format(certificate.validFrom(), kTimeFormat),
                VELMORA_HIDDEN_TEXT("; valid until: "), Poco::DateTimeFormatter::format(certificate.expiresOn(), kTimeFormat),
                VELMORA_HIDDEN_TEXT("; now: "), Poco::DateTimeFormatter::format(Poco::DateTime(), kTimeFormat));
        }
    } catch (...) {
    }
    // Set after the try block so that the certificate is rejected even when logging threw.
    errorCert.setIgnoreError(false);
}

const std::vector<std::string>& TrustedCertificates()
{
    // A function-local static is initialised once, also when several threads make the first call
    // together, so the list is deciphered a single time.
    static const std::vector<std::string> certificates = [] {
        const std::string list = DecipherText(
            kTrustedCertificatesData, kTrustedCertificatesSize, kTrustedCertificatesKey, std::strlen(kTrustedCertificatesKey));
        static const std::string begin = "-----BEGIN CERTIFICATE-----";
        static const std::string end = "-----END CERTIFICATE-----";
        std::vector<std::string> found;
        // Each BEGIN marker is paired with the first END marker after it, and the block is kept
        // with both markers included. Text between blocks is dropped, and a BEGIN with no END
        // stops the scan. For example, "x[B]a[E]y[B]b[E]" gives "[B]a[E]" and "[B]b[E]".
        for (auto first = list.find(begin); first != std::string::npos; first = list.find(begin, first)) {
            const auto last = list.find(end, first);
            if (last == std::string::npos)
                break;
            found.push_back(list.substr(first, last + end.size() - first));
            // The next search starts just past this END, so no block is found twice.
            first = last + end.size();
        }
        return found;
    }();
    return certificates;
}

SSLContextInitializer::SSLContextInitializer()
{
    using ::Velmora::CLog;
    // Counted by Poco; the destructor gives this one back, or the catch at the end does when the
    // setup throws.
    Poco::Net::initializeSSL();
    try {
        std::lock_guard<std::mutex> lock(s_setupMutex);
        Poco::Net::SSLManager& manager = Poco::Net::SSLManager::instance();
        // A registered factory means an earlier instance finished the setup, whether or not it
        // could build a context; returning leaves only the initialisation count raised.
        if (manager.privateKeyFactoryMgr().getFactory(kFactoryName))
            return;
        if (Admits(kCategory, ::Velmora::kDebug))
            CLog::GetInstance()->Log(kCategory, ::Velmora::kDebug, VELMORA_HIDDEN_TEXT("Setting up the TLS client context"));

        Poco::SharedPtr<Poco::Net::PrivateKeyPassphraseHandler> passphraseHandler = new MyEmptyPassphraseHandler(false);
        Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> certificateHandler = new MyRejectCertificateHandler(false);
        manager.initializeClient(passphraseHandler, certificateHandler, Poco::Net::Context::Ptr());
        // Registered before any context is tried, so a setup in which every folder fails is not
        // repeated by later constructors.
        manager.privateKeyFactoryMgr().setFactory(kFactoryName, new Poco::Net::PrivateKeyFactoryImpl<MyEmptyPassphraseHandler>());

        // The empty first entry lets Poco::TemporaryFile use the system's temporary folder; the
        // resources folder and the home folder follow as fallbacks, in that order.
        std::vector<std::string> folders{std::string()};
        const std::string& resourcesFolder = ::Velmora::Resources::GetInstance()->GetResourcesFolder();
        if (resourcesFolder.empty())
            CLog::GetInstance()->Log("description", ::Velmora::kError, "Resources Folder not yet defined");
        // An empty resources folder is logged but still added, so that attempt also uses the
        // temporary folder.
        folders.push_back(resourcesFolder);
        const char* home = std::getenv("HOME");
        folders.push_back(home ? std::string(home) + "/" : std::string("~/"));

        for (const std::string& folder : folders) {
            // Only a unique name is chosen here; WriteCertificates creates the file, and the
            // destructor at the end of each iteration deletes it unless keep() was called.
            Poco::TemporaryFile caFile(folder);
            if (Admits(kCategory, ::Velmora::kDebug))
                CLog::GetInstance()->Log(kCategory, ::Velmora::kDebug,
                    VELMORA_HIDDEN_TEXT("Writing the trusted certificates to "), caFile.path());
            try {
                // A failed write moves on to the next folder rather than building a context
                // without the trusted authorities.
                WriteCertificates(caFile);
            } catch (const std::exception& error) {
                if (Admits(kCategory, ::Velmora::kError))
                    CLog::GetInstance()->Log(kCategory, ::Velmora::kError,
                        VELMORA_HIDDEN_TEXT("Cannot prepare the trusted certificates: "), error.what());
                continue;
            } catch (...) {
                if (Admits(kCategory, ::Velmora::kError))
                    CLog::GetInstance()->Log(kCategory, ::Velmora::kError,
                        VELMORA_HIDDEN_TEXT("Cannot prepare the trusted certificates: unexpected failure"));
                continue;
            }

            bool failed = true;
            std::string failure;
            try {
                // Empty key and certificate paths make it a client-only context. It verifies
                // against the written file plus the default authorities (the true argument), with
                // a chain depth of 9. The context loads the file while it is built, so the file
                // can be deleted when the iteration ends.
                Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "",
                    caFile.path(), Poco::Net::Context::VERIFY_RELAXED, 9, true, kCipherList);
                // Replaces the default client context that sessions created without an explicit
                // context will use.
                manager.initializeClient(passphraseHandler, certificateHandler, context);
                failed = false;
            } catch (const Poco::Exception& error) {
                failure = error.displayText();
            } catch (const std::exception& error) {
                failure = error.what();
            } catch (...) {
                failure = "unknown exception";
            }
            if (failed) {
                if (Admits(kCategory, ::Velmora::kError))
                    CLog::GetInstance()->Log(kCategory, ::Velmora::kError,
                        VELMORA_HIDDEN_TEXT("Cannot create the TLS client context: "), failure);
                continue;
            }
            if (Admits(kCategory, ::Velmora::kInfo))
                CLog::GetInstance()->Log(kCategory, ::Velmora::kInfo, VELMORA_HIDDEN_TEXT("TLS client context ready"));
            // The first success ends the search; if every folder fails, the constructor still
            // returns normally, with no context built from the list.
            break;
        }
    } catch (...) {
        // Gives back the initializeSSL count before the exception leaves, since no destructor runs
        // for an object whose constructor threw.
        Poco::Crypto::uninitializeCrypto();
        throw;
    }
}

SSLContextInitializer::~SSLContextInitializer()
{
    // Gives back the initialisation of the constructor. Poco::Net::uninitializeSSL would also
    // shut the SSL manager down and drop the context and handlers, which the process keeps using
    // (a later update manager finds the setup done and builds nothing).
    Poco::Crypto::uninitializeCrypto();
}

} // namespace Poco::Velmora
