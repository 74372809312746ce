#include "updatemanager/src/HttpTransfer.h"

#include "basictools/logger/CLog.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/SameBytes.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace Velmora::UpdateManager {
namespace {

using Test::LogCapture;
using Test::LoopbackServer;
using Test::RouteBehaviour;
using Test::SameBytes;

std::string Resource(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + (i * 31 + i / 977) % 26);
    return bytes;
}

struct Outcome {
    bool accepted = false;
    HttpTransfer::eTransferStatus status = HttpTransfer::kNone;
    std::size_t chunks = 0;
    std::size_t largestChunk = 0;
};

// Runs one transfer the way its users do and collects what it wrote.
Outcome Transfer(HttpTransfer& transfer, const std::string& url, std::ostream& output, const HttpTransfer::HeaderTable& headers = {})
{
    Outcome outcome;
    transfer.Start(url, headers);
    outcome.accepted = transfer.IsAccepted();
    if (outcome.accepted) {
        while (transfer.HasMoreData()) {
            const std::size_t count = transfer.ReadChunk(output);
            if (count == 0)
                break;
            ++outcome.chunks;
            outcome.largestChunk = std::max(outcome.largestChunk, count);
        }
    }
    outcome.status = transfer.GetStatus();
    return outcome;
}

class HttpTransferTest : public ::testing::Test {
protected:
    LoopbackServer m_server;
    const std::string m_resource = Resource(100000);

    void SetUp() override { m_server.Serve("/files/Installer.dmg", m_resource); }
    std::string Url() const { return m_server.Url("/files/Installer.dmg"); }
};

TEST_F(HttpTransferTest, ReadsTheWholeBodyInChunksOfAtMost8192Bytes)
{
    LogCapture log({"web"});
    HttpTransfer transfer;
    std::ostringstream output;
    const Outcome outcome = Transfer(transfer, Url(), output);

    EXPECT_TRUE(outcome.accepted);
    EXPECT_EQ(outcome.status, HttpTransfer::kComplete);
    EXPECT_TRUE(SameBytes(output.str(), m_resource));
    EXPECT_EQ(outcome.largestChunk, HttpTransfer::kChunkSize);
    EXPECT_EQ(transfer.GetTotalSize(), 100000);
    EXPECT_EQ(transfer.GetWrittenSize(), 100000);
    EXPECT_DOUBLE_EQ(transfer.GetProgress(), 1.0);
    EXPECT_EQ(transfer.GetExtension(), ".dmg");

    const auto request = m_server.Requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/files/Installer.dmg");
    EXPECT_EQ(request.version, "HTTP/1.1");
    EXPECT_FALSE(request.HasHeader("Range"));
    EXPECT_FALSE(request.HasHeader("Authorization"));
    EXPECT_EQ(log.Messages("web", Velmora::kInfo), std::vector<std::string>{"Request URI: /files/Installer.dmg"});
    EXPECT_EQ(log.Count("Response Header: HTTP/1.1 200 OK"), 1u) << log.Text();
}

TEST_F(HttpTransferTest, UrlWithoutSchemeIsPlainHttpAndHeadersAreSet)
{
    HttpTransfer transfer;
    std::ostringstream output;
    const std::string bare = "127.0.0.1:" + std::to_string(m_server.Port()) + "/files/Installer.dmg";
    Transfer(transfer, bare, output, {{"X-Client", "updater"}, {"User-Agent", "Velmora"}});

    EXPECT_TRUE(SameBytes(output.str(), m_resource));
    const auto request = m_server.Requests().at(0);
    EXPECT_EQ(request.Header("X-Client"), "updater");
    EXPECT_EQ(request.Header("User-Agent"), "Velmora");
}

TEST_F(HttpTransferTest, SessionIsReusedForTheSameServerAndReplacedForAnother)
{
    LoopbackServer other;
    other.Serve("/other.zip", "zip");
    HttpTransfer transfer;
    std::ostringstream first, second, third;
    Transfer(transfer, Url(), first);
    Transfer(transfer, Url(), second);
    EXPECT_TRUE(SameBytes(second.str(), m_resource));
    EXPECT_EQ(m_server.ConnectionCount(), 1u);

    EXPECT_EQ(Transfer(transfer, other.Url("/other.zip"), third).status, HttpTransfer::kComplete);
    EXPECT_EQ(third.str(), "zip");
    EXPECT_EQ(transfer.GetExtension(), ".zip");
    EXPECT_EQ(other.ConnectionCount(), 1u);
}

TEST_F(HttpTransferTest, OffsetAsksForTheRestAndAcceptsThePartialAnswer)
{
    HttpTransfer transfer;
    transfer.SetOffset(1000);
    std::ostringstream output;
    output << m_resource.substr(0, 1000);
    const Outcome outcome = Transfer(transfer, Url(), output);

    EXPECT_EQ(m_server.Requests().at(0).Header("Range"), "bytes=1000-");
    EXPECT_TRUE(outcome.accepted);
    EXPECT_EQ(outcome.status, HttpTransfer::kComplete);
    EXPECT_TRUE(SameBytes(output.str(), m_resource));
    EXPECT_EQ(transfer.GetBodyOffset(), 1000);
    EXPECT_EQ(transfer.GetTotalSize(), 100000);
    EXPECT_EQ(transfer.GetWrittenSize(), 100000);

    // The offset stays for the next transfer.
    std::ostringstream again;
    again << m_resource.substr(0, 1000);
    Transfer(transfer, Url(), again);
    EXPECT_EQ(m_server.Requests().at(1).Header("Range"), "bytes=1000-");
}

TEST_F(HttpTransferTest, RangeAtTheEndOfACompleteOutputIsAcceptedWithNothingToRead)
{
    HttpTransfer transfer;
    transfer.SetOffset(100000);
    std::ostringstream output;
    output << m_resource;
    const Outcome outcome = Transfer(transfer, Url(), output);

    EXPECT_TRUE(outcome.accepted);
    EXPECT_EQ(outcome.chunks, 0u);
    EXPECT_EQ(outcome.status, HttpTransfer::kComplete);
    EXPECT_TRUE(SameBytes(output.str(), m_resource));
    EXPECT_EQ(transfer.GetTotalSize(), 100000);

    // The 416 answer's own text is not mistaken for the next answer on the same connection.
    transfer.SetOffset(0);
    std::ostringstream next;
    EXPECT_EQ(Transfer(transfer, Url(), next).status, HttpTransfer::kComplete);
    EXPECT_TRUE(SameBytes(next.str(), m_resource));
}

TEST_F(HttpTransferTest, BadRangeAnswersFail)
{
    struct Case {
        const char* name;
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        HttpTransfer::eTransferStatus expected;
        const char* logged;
    };
    const Case cases[] = {
        {"416 without a size", 416, {{"Content-Range", "bytes */"}}, HttpTransfer::kFailed,
            "Bad response header: Content-Range: bytes */"},
        {"416 with a size that is not a number", 416, {{"Content-Range", "bytes */big"}}, HttpTransfer::kFailed,
            "Bad response header: Content-Range: bytes */big"},
        {"416 without a slash", 416, {{"Content-Range", "bytes"}}, HttpTransfer::kFailed, "Request /files/Installer.dmg failed,"},
        {"416 with a size short of the offset", 416, {{"Content-Range", "bytes */500"}}, HttpTransfer::kFailed,
            "Request /files/Installer.dmg failed,"},
        {"416 without Content-Range", 416, {{"Content-Range", ""}}, HttpTransfer::kConnectionFailed, "Error connecting to "},
        {"206 for another part", 206, {{"Content-Range", "bytes 0-99999/100000"}}, HttpTransfer::kFailed,
            "Bad response header: Content-Range: bytes 0-99999/100000"},
        {"206 without Content-Range", 206, {}, HttpTransfer::kFailed, "Bad response header: Content-Range: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RouteBehaviour behaviour;
        behaviour.status = c.status;
        behaviour.headers = c.headers;
        if (c.status == 206)
            behaviour.statusBody = m_resource;
        m_server.Serve("/files/Installer.dmg", m_resource, "application/octet-stream", behaviour);
        LogCapture log;
        HttpTransfer transfer;
        transfer.SetOffset(1000);
        std::ostringstream output;
        const Outcome outcome = Transfer(transfer, Url(), output);
        EXPECT_FALSE(outcome.accepted);
        EXPECT_EQ(outcome.status, c.expected);
        EXPECT_EQ(output.str(), "");
        EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    }
}

TEST_F(HttpTransferTest, ErrorStatusLogsTheWholeResponse)
{
    LogCapture log;
    HttpTransfer transfer;
    std::ostringstream output;
    const Outcome outcome = Transfer(transfer, m_server.Url("/files/missing.dmg"), output);

    EXPECT_FALSE(outcome.accepted);
    EXPECT_EQ(outcome.status, HttpTransfer::kFailed);
    const auto errors = log.Messages("web", Velmora::kError);
    ASSERT_EQ(errors.size(), 1u) << log.Text();
    EXPECT_EQ(errors[0].rfind("Request /files/missing.dmg failed,\n  response:\nHTTP/1.1 404 Not Found\r\n", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("Content-Length: 14\r\n"), std::string::npos);
    EXPECT_EQ(errors[0].substr(errors[0].size() - 18), "\r\n\r\n404 Not Found\n");

    // The connection stays usable.
    std::ostringstream next;
    EXPECT_EQ(Transfer(transfer, Url(), next).status, HttpTransfer::kComplete);
    EXPECT_EQ(m_server.ConnectionCount(), 1u);
}

TEST_F(HttpTransferTest, DroppedConnectionIsAnInterruption)
{
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "orderly close");
        RouteBehaviour behaviour;
        behaviour.dropAfterBytes = 50000;
        behaviour.resetOnDrop = reset;
        m_server.SetBehaviour("/files/Installer.dmg", behaviour);
        HttpTransfer transfer;
        std::ostringstream output;
        const Outcome outcome = Transfer(transfer, Url(), output);
        EXPECT_TRUE(outcome.accepted);
        EXPECT_EQ(outcome.status, HttpTransfer::kInterrupted);
        EXPECT_LE(output.str().size(), 50000u);
        EXPECT_TRUE(SameBytes(output.str(), m_resource.substr(0, output.str().size())));
        EXPECT_EQ(transfer.GetWrittenSize(), static_cast<std::int64_t>(output.str().size()));
    }
}

TEST_F(HttpTransferTest, WholeAnswerToARangeRequestReplacesTheOutput)
{
    RouteBehaviour behaviour;
    behaviour.ignoreRange = true;
    m_server.SetBehaviour("/files/Installer.dmg", behaviour);
    HttpTransfer transfer;
    transfer.SetOffset(60000);
    // The output holds stale bytes that must not survive in front of the body.
    std::ostringstream output;
    output << std::string(60000, 'x');
    const Outcome outcome = Transfer(transfer, Url(), output);

    EXPECT_EQ(m_server.Requests().at(0).Header("Range"), "bytes=60000-");
    EXPECT_TRUE(outcome.accepted);
    EXPECT_EQ(outcome.status, HttpTransfer::kComplete);
    EXPECT_EQ(transfer.GetBodyOffset(), 0);
    EXPECT_EQ(transfer.GetTotalSize(), 100000);
    EXPECT_TRUE(SameBytes(output.str(), m_resource));
}

TEST_F(HttpTransferTest, BodiesWithoutLengthAreReadToTheirEnd)
{
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "until close");
        RouteBehaviour behaviour;
        behaviour.omitContentLength = !chunked;
        behaviour.chunked = chunked;
        behaviour.pieceSize = 3000;
        m_server.SetBehaviour("/files/Installer.dmg", behaviour);
        HttpTransfer transfer;
        std::ostringstream output;
        const Outcome outcome = Transfer(transfer, Url(), output);
        EXPECT_EQ(outcome.status, HttpTransfer::kComplete);
        EXPECT_TRUE(SameBytes(output.str(), m_resource));
        EXPECT_EQ(transfer.GetTotalSize(), -1);
        EXPECT_EQ(transfer.GetProgress(), 0.0);
    }
}

TEST_F(HttpTransferTest, ExtensionComesFromTheUrlOrContentDisposition)
{
    struct Case {
        std::string target;
        std::string disposition;
        std::string expected;
    };
    const Case cases[] = {
        {"/files/Installer.dmg?version=2.1", "", ".dmg"},
        {"/files/archive.tar.gz", "", ".gz"},
        {"/files/noextension", "", ""},
        {"/files/", "", ""},
        {"/", "", ""},
        {"/files/..", "", ""},
        {"/files/Installer.dmg", "attachment; filename=\"Installer.pkg\"", ".pkg"},
        {"/files/Installer.dmg", "attachment;filename=Setup.zip", ".zip"},
        {"/files/Installer.dmg", "inline", ".dmg"},
        {"/files/Installer.dmg", "attachment; filename=\"README\"", ".dmg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " / " + c.disposition);
        RouteBehaviour behaviour;
        behaviour.contentDisposition = c.disposition;
        m_server.Serve(c.target.substr(0, c.target.find('?')), "x", "application/octet-stream", behaviour);
        HttpTransfer transfer;
        std::ostringstream output;
        EXPECT_EQ(Transfer(transfer, m_server.Url(c.target), output).status, HttpTransfer::kComplete);
        EXPECT_EQ(transfer.GetExtension(), c.expected);
    }
}

TEST_F(HttpTransferTest, TargetIsPercentEncodedWithSemicolonsAndCommas)
{
    m_server.Serve("/api/resources/soft/A%3BB/mac/latest", "{}", "application/json");
    LogCapture log({"web"});
    HttpTransfer transfer;
    std::ostringstream output;
    Transfer(transfer, m_server.Url("/api/resources/soft/A;B/mac/latest"), output);
    EXPECT_EQ(m_server.Requests().at(0).target, "/api/resources/soft/A%3BB/mac/latest");
    EXPECT_EQ(output.str(), "{}");
    EXPECT_TRUE(log.Contains("Request URI: /api/resources/soft/A%3BB/mac/latest"));

    Transfer(transfer, m_server.Url("/files/a,b c.dmg"), output);
    EXPECT_EQ(m_server.Requests().at(1).target, "/files/a%2Cb%20c.dmg");
}

TEST_F(HttpTransferTest, UserInformationSendsBasicCredentialsAndLogsOnlyTheUser)
{
    LogCapture log({"web"});
    HttpTransfer transfer;
    std::ostringstream output;
    const std::string withCredentials = "http://updater:s3cr%3At@127.0.0.1:" + std::to_string(m_server.Port()) + "/files/Installer.dmg";
    Transfer(transfer, withCredentials, output);

    // "updater:s3cr:t" in Base64.
    EXPECT_EQ(m_server.Requests().at(0).Header("Authorization"), "Basic dXBkYXRlcjpzM2NyOnQ=");
    EXPECT_EQ(log.Messages("web", Velmora::kDebug).at(0), "Authenticate with updater");

    // A failing request names the URL without the password.
    Transfer(transfer, "http://updater:s3cr%3At@127.0.0.1:1/x.dmg", output);
    EXPECT_TRUE(log.Contains("Error connecting to http://updater@127.0.0.1:1/x.dmg: ")) << log.Text();
    EXPECT_FALSE(log.Contains("s3cr")) << log.Text();
}

TEST_F(HttpTransferTest, RefusedConnectionFailsTheTransfer)
{
    LogCapture log;
    HttpTransfer transfer;
    std::ostringstream output;
    const Outcome outcome = Transfer(transfer, "http://127.0.0.1:1/files/Installer.dmg", output);
    EXPECT_FALSE(outcome.accepted);
    EXPECT_EQ(outcome.status, HttpTransfer::kConnectionFailed);
    EXPECT_FALSE(transfer.HasMoreData());
    const auto errors = log.Messages("web", Velmora::kError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error connecting to http://127.0.0.1:1/files/Installer.dmg: ", 0), 0u) << errors[0];
}

TEST(HttpTransferUrlForLog, DropsOnlyThePassword)
{
    const std::pair<std::string, std::string> cases[] = {
        {"https://user:secret@host/a.dmg", "https://user@host/a.dmg"},
        {"http://user@host:8080/a", "http://user@host:8080/a"},
        {"user:secret@host/a", "user@host/a"},
        {"http://host/a@b:c", "http://host/a@b:c"},
        {"http://host:8080/a", "http://host:8080/a"},
        {"http://u:p:q@host", "http://u@host"},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(HttpTransfer::UrlForLog(url), expected) << url;
}

} // namespace
} // namespace Velmora::UpdateManager
