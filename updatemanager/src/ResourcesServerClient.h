#pragma once

#include "updatemanager/src/HttpTransfer.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace Velmora {
namespace UpdateManager {

struct ProductInfo;

// The resources server tells, per product, its latest release. These calls build the request
// URL, fetch and parse the JSON answer, and take one product description into a ProductInfo.
// They run on the update manager's thread and block it for the duration of a transfer.

// Built-in servers (build settings, see updatemanager/CMakeLists.txt): the resources server
// requests go to when no other is named, then two further servers of ours that nothing selects.
// Host names with an optional ":port", without a scheme (plain HTTP).
const std::array<std::string, 3>& ServerTable();
const std::string& DefaultResourcesServer();

// Largest answer taken from the server. Real answers are a few kilobytes (plus release notes);
// anything larger is refused unread rather than held in memory.
constexpr std::size_t kMaxResourcesAnswerSize = 4 * 1024 * 1024;
// Deepest nesting of arrays and objects accepted in an answer (descriptions use three levels);
// the JSON reader recurses once per level.
constexpr std::size_t kMaxResourcesAnswerDepth = 64;
// Most values accepted in an answer: each costs a tree node, far more than its text.
constexpr std::size_t kMaxResourcesAnswerValues = 100000;

// server + "/api/resources/" + type + "/" + SKUs joined with ";" + "/" + platform + "/" + version.
std::string MakeResourcesUrl(const std::string& server, const std::string& productType,
    const std::vector<std::string>& skus, const std::string& platform, const std::string& version);

// Fetches url with the header fields through transfer (which the caller owns and may reuse) and
// parses the JSON answer into result. True when the whole answer arrived and parsed; false after
// a log line otherwise. After false, transfer.GetStatus() is kConnectionFailed exactly when the
// server could not be reached. Answers above the limits above are refused as invalid. Never
// throws.
bool GetResources(HttpTransfer& transfer, const std::string& url, boost::property_tree::ptree& result,
    const HttpTransfer::HeaderTable& headers);

// Takes one element of the answer's "resources" into info when it describes info's product (its
// "product_sku", or else its "product_id", equals the product's SKU). Writes the release notes
// into the notes folder (resources folder + "temp") as "<type>_<sku>.html", with every character
// that could lead out of that folder replaced. Returns false, leaving info unchanged, when the
// description is for another product or lacks a required value (that is logged). Never throws.
bool AddResourceServerInfo(ProductInfo& info, const boost::property_tree::ptree& description);

// The same with a given resources folder instead of the path registry's (which stays empty in
// the updater); for tools and tests.
bool AddResourceServerInfo(ProductInfo& info, const boost::property_tree::ptree& description,
    const std::string& resourcesFolder);

// File name of a product's release notes: type + "_" + sku + ".html", with "/", "\", NUL and
// ".." replaced by "_" so that it always names a file directly inside the notes folder.
std::string ReleaseNotesFileName(const std::string& productType, const std::string& sku);

} // namespace UpdateManager
} // namespace Velmora
