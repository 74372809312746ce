/*
 * Talks to the resources server. It builds request URLs from the build-time server table and
 * fetches an answer through a caller-owned HttpTransfer with a size cap. The answer's nesting and
 * value count are screened before it is parsed as JSON. AddResourceServerInfo then copies one
 * product's description into a ProductInfo and writes its release notes to disk. Each failure is
 * logged and reported as false rather than thrown.
 */
#include "updatemanager/src/ResourcesServerClient.h"

#include "basictools/Resources.h"
#include "basictools/logger/CLog.h"
#include "basictools/stlutils.h"
#include "updatemanager/src/ProductInfo.h"
#include "updatemanager/src/VersionToNumber.h"

#include <Poco/URI.h>

#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

#if !defined(VELMORA_RESOURCES_SERVER) || !defined(VELMORA_SECOND_SERVER) || !defined(VELMORA_THIRD_SERVER)
#error "The server table is a build setting: see updatemanager/CMakeLists.txt"
#endif

namespace Velmora {
namespace UpdateManager {

namespace {

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

constexpr const char* kWeb = "web";
constexpr const char* kDescription = "description";

// Why an answer cannot be a description list without parsing it, or "" when it may be one.
// The JSON reader recurses per nesting level and allocates a tree node per value, so both are
// bounded before it runs.
std::string CheckAnswerShape(const std::string& text)
{
    // Values starts at 1 for the top-level value. Each '[' or '{' and each ',' adds one, so
    // {"a":1,"b":[2,3]} counts 1+1+1+1+1 = 5.
    std::size_t depth = 0;
    std::size_t values = 1;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        // Brackets and commas inside strings are skipped; tracking escapes keeps \" from ending
        // the string.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > kMaxResourcesAnswerDepth)
                return "nesting deeper than " + std::to_string(kMaxResourcesAnswerDepth) + " levels";
            ++values;
            break;
        case ']':
        case '}':
            // A stray closer does not wrap the counter below zero; read_json rejects such text
            // later.
            if (depth > 0)
                --depth;
            break;
        case ',':
            ++values;
            break;
        default:
            break;
        }
        // This is tested after every character, so the scan stops as soon as a limit is passed.
        if (values > kMaxResourcesAnswerValues)
            return "more than " + std::to_string(kMaxResourcesAnswerValues) + " values";
    }
    return {};
}

void LogReceived(const std::string& text)
{
    // The answer text, up to 4 MiB, reaches the logger only when the web category logs at debug
    // level.
    if (CLog::GetInstance()->GetCategoryLevel(kWeb) <= kDebug)
        CLog::GetInstance()->Log(kWeb, kDebug, "Received:", "\n", text);
}

bool LogTooLarge()
{
    CLog::GetInstance()->Log(kWeb, kError, "Failed to get resources, response larger than ", kMaxResourcesAnswerSize,
        " bytes.");
    // It returns false so that callers can write "return LogTooLarge();".
    return false;
}

// The text at path; throws pt::ptree_bad_path when there is none and pt::ptree_bad_data when
// the value is an object or an array (the reader would take their empty data for a text).
std::string RequiredText(const pt::ptree& description, const std::string& path)
{
    const pt::ptree& node = description.get_child(path);
    // An object or array node has children and empty data, so reading its data would silently give
    // "".
    if (!node.empty())
        throw pt::ptree_bad_data("value of " + path + " is not a text", path);
    return node.data();
}

std::string OptionalText(const pt::ptree& description, const std::string& path)
{
    // An absent value reads as "", but a present object or array still throws, so the whole
    // description is rejected.
    const auto node = description.get_child_optional(path);
    if (!node)
        return {};
    if (!node->empty())
        throw pt::ptree_bad_data("value of " + path + " is not a text", path);
    return node->data();
}

// A whole decimal number, or 0 for anything else (absent, signed, fractional, too large).
std::uint64_t OptionalSize(const pt::ptree& description, const std::string& path)
{
    const auto node = description.get_child_optional(path);
    if (!node || !node->empty())
        return 0;
    const std::string& text = node->data();
    // The digit test rejects "-1", "+5", "1.5" and " 7". lexical_cast then rejects anything above
    // 2^64-1, so "18446744073709551616" gives 0.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    try {
        return boost::lexical_cast<std::uint64_t>(text);
    } catch (const boost::bad_lexical_cast&) {
        return 0;
    }
}

std::string SafeNamePart(std::string part)
{
    // Separators and NUL become "_", so the part can neither name a subfolder nor cut the path
    // short.
    std::replace_if(part.begin(), part.end(), [](char c) { return c == '/' || c == '\\' || c == '\0'; }, '_');
    // The search resumes at the replacement. "...." becomes "_.." and then "__", while "..."
    // becomes "_.".
    for (std::size_t at = part.find(".."); at != std::string::npos; at = part.find("..", at))
        part.replace(at, 2, "_");
    return part;
}

// Writes the release notes and returns their "file://" URL; "" when no file was written.
std::string WriteReleaseNotes(const ProductInfo& info, const std::string& html, const std::string& resourcesFolder)
{
    // This only logs; the function goes on with the folder it was given.
    if (resourcesFolder.empty())
        CLog::GetInstance()->Log(kDescription, kError, "Resources Folder not yet defined");
    const std::string notesFolder = resourcesFolder + "temp";
    try {
        const fs::path folder(notesFolder);
        // Only the notes folder itself is made: without its parent there is no resources folder.
        if (!fs::exists(folder.parent_path()))
            return {};
        if (!fs::exists(folder))
            fs::create_directory(folder);

        const fs::path file = folder / ReleaseNotesFileName(info.m_localData.m_type, info.m_localData.m_sku);
        // Truncating replaces notes written from an earlier description of the same product.
        std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
        if (!out)
            return {};
        out.write(html.data(), static_cast<std::streamsize>(html.size()));
        out.close();
        // Testing again after close catches write errors that appear only when the buffer is
        // flushed.
        if (!out)
            return {};

        std::string encoded;
        // With an empty reserved set, "/" stays as it is, while spaces and similar characters
        // become %XX escapes.
        Poco::URI::encode(fs::absolute(file).string(), "", encoded);
        return "file://" + encoded;
    } catch (const fs::filesystem_error& error) {
        CLog::GetInstance()->Log(kDescription, kError, "AddResourceServerInfo", error.what(), "\n", "[LOG] ## ",
            "dest_dir", " = ", notesFolder);
        return {};
    }
}

} // namespace

const std::array<std::string, 3>& ServerTable()
{
    // The table is built once, on the first call, in the order the header gives.
    static const std::array<std::string, 3> table{VELMORA_RESOURCES_SERVER, VELMORA_SECOND_SERVER, VELMORA_THIRD_SERVER};
    return table;
}

const std::string& DefaultResourcesServer()
{
    return ServerTable()[0];
}

std::string MakeResourcesUrl(const std::string& server, const std::string& productType,
    const std::vector<std::string>& skus, const std::string& platform, const std::string& version)
{
    // The parts are joined as given. For example, "host:8080", "app", {"A","B"}, "mac", "1.2"
    // gives "host:8080/api/resources/app/A;B/mac/1.2".
    return server + "/api/resources/" + productType + "/" + stlutils::join(skus, ";") + "/" + platform + "/" + version;
}

bool GetResources(HttpTransfer& transfer, const std::string& url, pt::ptree& result,
    const HttpTransfer::HeaderTable& headers)
{
    std::string text;
    try {
        // The transfer may have been used for a resumed download: an answer is always read whole.
        transfer.SetOffset(0);
        transfer.Start(url, headers);
        // A refused request returns false here without a log line of its own.
        if (!transfer.IsAccepted())
            return false;
        // The announced size is tested before any body is read. The loop below still counts bytes
        // as they arrive, which also covers an answer longer than announced.
        if (transfer.GetTotalSize() > static_cast<std::int64_t>(kMaxResourcesAnswerSize))
            return LogTooLarge();

        std::ostringstream buffer;
        while (transfer.HasMoreData()) {
            transfer.ReadChunk(buffer);
            // This is tested after each chunk, so at most one chunk beyond the limit is held
            // before the answer is refused.
            if (static_cast<std::int64_t>(buffer.tellp()) > static_cast<std::int64_t>(kMaxResourcesAnswerSize))
                return LogTooLarge();
        }

        // The status is read after the loop, so an answer cut off midway is refused even though
        // part of its text arrived.
        switch (transfer.GetStatus()) {
        case HttpTransfer::kComplete:
            break;
        case HttpTransfer::kInterrupted:
            CLog::GetInstance()->Log(kWeb, kError, "Failed to get resources, connection interrupted.");
            return false;
        case HttpTransfer::kConnectionFailed:
            CLog::GetInstance()->Log(kWeb, kError, "Failed to get resources, connection failed.");
            return false;
        default:
            CLog::GetInstance()->Log(kWeb, kError, "Failed to get resources. Unknown error.");
            return false;
        }
        text = buffer.str();
    } catch (const std::exception&) {
        CLog::GetInstance()->Log(kWeb, kError, "Failed to get resources. Unknown error.");
        return false;
    }

    try {
        // A refused shape is logged like a parse error, with the text added at debug level, so
        // both failures look alike in the log.
        const std::string shapeError = CheckAnswerShape(text);
        if (!shapeError.empty()) {
            CLog::GetInstance()->Log(kWeb, kError, "Invalid json format Response: ", shapeError);
            LogReceived(text);
            return false;
        }
        std::istringstream input(text);
        pt::read_json(input, result);
    } catch (const pt::json_parser_error& error) {
        CLog::GetInstance()->Log(kWeb, kError, "Invalid json format Response: ", error.what());
        LogReceived(text);
        return false;
    } catch (...) {
        CLog::GetInstance()->Log(kWeb, kError, "Fatal error reading json response.");
        LogReceived(text);
        return false;
    }
    return true;
}

std::string ReleaseNotesFileName(const std::string& productType, const std::string& sku)
{
    // Type "app" with SKU "../x" gives "app" + "_" + "__x", that is, "app___x.html".
    return SafeNamePart(productType) + "_" + SafeNamePart(sku) + ".html";
}

bool AddResourceServerInfo(ProductInfo& info, const pt::ptree& description)
{
    // The folder is read from the Resources registry on each call.
    return AddResourceServerInfo(info, description, Resources::GetInstance()->GetResourcesFolder());
}

bool AddResourceServerInfo(ProductInfo& info, const pt::ptree& description, const std::string& resourcesFolder)
{
    try {
        // product_sku is required before any matching, so a description without it fails even when
        // it is for another product.
        const std::string sku = RequiredText(description, "product_sku");
        // A record whose SKU is a numeric product id matches through the description's product_id.
        if (info.m_localData.m_sku != sku && info.m_localData.m_sku != OptionalText(description, "product_id"))
            return false;

        // A name already known locally is kept, and the description's "name" is then not required.
        const std::string name =
            info.m_localData.m_name.empty() ? RequiredText(description, "name") : info.m_localData.m_name;
        const std::string permalink = RequiredText(description, "permalink");
        const std::string version = RequiredText(description, "version");
        // The links entry is preferred. When it is absent, resources_site_link is required, so a
        // description without either is rejected.
        std::string productPage = OptionalText(description, "links.product_page.href");
        if (productPage.empty())
            productPage = RequiredText(description, "resources_site_link");

        // Every value is read before the first change, so a bad one leaves the record as it was.
        const std::string releaseNotes = OptionalText(description, "release_notes_html");
        const std::string minVersion = OptionalText(description, "platform_min_version");
        const std::string maxVersion = OptionalText(description, "platform_max_version");
        std::string displayVersion = OptionalText(description, "platform_display_version");
        const std::uint64_t size = OptionalSize(description, "size");
        const std::string checksum = OptionalText(description, "checksum");

        std::string releaseNotesUrl;
        // Release notes are written only after every read has succeeded. A failed write leaves the
        // URL "" but does not reject the description.
        if (!releaseNotes.empty())
            releaseNotesUrl = WriteReleaseNotes(info, releaseNotes, resourcesFolder);

        // The 64-bit rule comes from local properties, not from the description. An explicit
        // "64bit_only" decides first; otherwise "first_64bit_only" is compared with the latest
        // version.
        bool only64Bit = info.m_localData.GetBoolProperty("64bit_only", false);
        if (!only64Bit) {
            const std::string first64BitVersion = info.m_localData.GetProperty("first_64bit_only");
            only64Bit = !first64BitVersion.empty() && VersionToNumber(version) >= VersionToNumber(first64BitVersion);
        }
        // For example, "10.13" becomes "10.13 64 bit", while a display text that already contains
        // "64" is left as it is.
        if (only64Bit && displayVersion.find("64") == std::string::npos)
            displayVersion += " 64 bit";

        // Only plain assignments of values already in hand follow, so nothing past this point
        // throws from the tree.
        info.m_platformMinVersion = minVersion;
        info.m_platformMaxVersion = maxVersion;
        info.m_platformDisplayVersion = displayVersion;
        info.m_only64Bit = only64Bit;
        info.m_size = size;
        info.m_checksum = checksum;
        info.m_localData.m_name = name;
        info.m_url = permalink;
        info.m_latestVersion = version;
        info.m_productPageUrl = productPage;
        info.m_releaseNotesUrl = releaseNotesUrl;
        return true;
    } catch (const std::exception& error) {
        // Mostly the tree's own errors (a missing key, a value that is no text).
        CLog::GetInstance()->Log(kDescription, kError, "AddResourceServerInfo", "Parse error: ", error.what());
        // This also covers allocation failures; in every case the record keeps its earlier values.
        return false;
    }
}

} // namespace UpdateManager
} // namespace Velmora
