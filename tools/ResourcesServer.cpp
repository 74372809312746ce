// A local resources server for the demo and for trying the updater by hand: publishes one
// product's latest release on 127.0.0.1 and serves its installer with Range support, using the
// same loopback server as the tests. Runs until SIGINT or SIGTERM and prints every request.

#include "tests/support/LoopbackServer.h"
#include "tests/support/ResourcesSite.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Velmora::Test::LoopbackServer;
using Velmora::Test::PublishedRelease;
using Velmora::Test::ResourcesSite;

// Set from the signal handler and polled by the request loop in main, so a stop takes effect
// within one 50 ms pause.
std::atomic<bool> s_stop{false};

void RequestStop(int)
{
    s_stop = true;
}

// Printed after the error message whenever the arguments cannot be parsed.
const char* const kUsage =
    "Usage: resources_server --sku SKU --version VERSION --installer FILE [options]\n"
    "  --name NAME            product name in the description (default: the SKU)\n"
    "  --checksum TEXT        announced checksum (default: the installer's MD5)\n"
    "  --no-checksum          announce no checksum\n"
    "  --size BYTES           announced size (default: the installer's size)\n"
    "  --piece-size BYTES     installer body sent in pieces of this size (default 65536)\n"
    "  --piece-delay MS       pause between pieces, to slow the download down\n"
    "  --header-delay MS      pause before every installer answer\n"
    "  --drop-after BYTES     close each installer connection after this many body bytes\n"
    "  --port-file FILE       write the port there once listening\n";

// Accepts only text that is entirely a non-negative integer: "12abc" fails because not all of it
// was used, "-5" fails the sign check, and a value too large for long long throws out_of_range and
// yields false. Leading whitespace is skipped by stoll, so " 12" passes.
bool ParseNumber(const std::string& text, long long& value)
{
    try {
        std::size_t used = 0;
        value = std::stoll(text, &used);
        return used == text.size() && value >= 0;
    } catch (const std::exception&) {
        return false;
    }
}

// Every option except --no-checksum takes the next argument as its value, even one starting with
// "--". A later repetition of an option replaces the earlier value.
bool Parse(const std::vector<std::string>& arguments, PublishedRelease& release, std::string& portFile,
    std::string& error)
{
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--no-checksum") {
            release.announceChecksum = false;
            continue;
        }
        if (i + 1 >= arguments.size()) {
            error = "missing value for " + option;
            return false;
        }
        const std::string& value = arguments[++i];
        long long number = 0;
        // Computed for every value, so a numeric option is recognised only once its value parses;
        // an unknown option with a non-numeric value is reported as unknown just below.
        const bool numeric = ParseNumber(value, number);
        if (option == "--sku") {
            release.sku = value;
        } else if (option == "--version") {
            release.version = value;
        } else if (option == "--installer") {
            release.installerFile = value;
        } else if (option == "--name") {
            release.name = value;
        } else if (option == "--checksum") {
            release.checksum = value;
        } else if (option == "--port-file") {
            portFile = value;
        } else if (!numeric) {
            error = option == "--size" || option == "--piece-size" || option == "--piece-delay" ||
                    option == "--header-delay" || option == "--drop-after"
                ? "not a number for " + option + ": " + value
                : "unknown option " + option;
            return false;
        } else if (option == "--size") {
            release.size = number;
        } else if (option == "--piece-size") {
            // A piece size of 0 becomes 1, so the body is still sent in pieces that make progress.
            release.installerBehaviour.pieceSize = static_cast<std::size_t>(number > 0 ? number : 1);
        } else if (option == "--piece-delay") {
            release.installerBehaviour.pieceDelay = std::chrono::milliseconds(number);
        } else if (option == "--header-delay") {
            release.installerBehaviour.headerDelay = std::chrono::milliseconds(number);
        } else if (option == "--drop-after") {
            release.installerBehaviour.dropAfterBytes = number;
        } else {
            error = "unknown option " + option;
            return false;
        }
    }
    // Checked after all arguments, so the required options may come in any order.
    if (release.sku.empty() || release.version.empty() || release.installerFile.empty()) {
        error = "--sku, --version and --installer are required";
        return false;
    }
    // The installer only has to be readable when the server starts; its contents are read by
    // Publish.
    if (!std::ifstream(release.installerFile)) {
        error = "cannot read " + release.installerFile;
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    PublishedRelease release;
    std::string portFile;
    std::string error;
    // argv[0] is left out. A usage error exits with status 2, a runtime failure with 1, and a stop
    // by signal with 0.
    if (!Parse(std::vector<std::string>(argv + 1, argv + argc), release, portFile, error)) {
        std::cerr << "resources_server: " << error << "\n" << kUsage;
        return 2;
    }

    // Installed before the server starts, so a signal during start-up ends the loop instead of
    // killing the process.
    std::signal(SIGINT, RequestStop);
    std::signal(SIGTERM, RequestStop);
    try {
        LoopbackServer server;
        ResourcesSite site(server);
        // Publish returns the installer's URL; the description URL is built from the release's
        // type and SKU.
        const std::string installerUrl = site.Publish(release);
        std::cout << "Resources server on " << server.BaseUrl() << " (updater option: --server "
                  << site.ServerText() << ")\n"
                  << "  description: " << server.Url(ResourcesSite::DescriptionTarget(release.type, release.sku)) << "\n"
                  << "  installer:   " << installerUrl << std::endl;
        // Written only after the server is constructed and listening, so a reader that finds the
        // file can connect at once.
        if (!portFile.empty()) {
            // Written whole under another name first, so a reader never sees half a number.
            const std::string partial = portFile + ".partial";
            std::ofstream(partial) << server.Port() << "\n";
            // Renaming over the final name replaces it in one step on POSIX, so the file holds
            // either nothing or the whole port.
            std::rename(partial.c_str(), portFile.c_str());
        }

        // Index of the first request not yet printed; each pass prints only the requests recorded
        // since the last one.
        std::size_t shown = 0;
        while (!s_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const auto requests = server.Requests();
            for (; shown < requests.size(); ++shown) {
                const auto& request = requests[shown];
                std::cout << "  " << request.method << " " << request.target;
                // Resumed installer downloads carry a Range header, which is shown so the retry
                // offsets can be followed by hand.
                if (request.HasHeader("Range"))
                    std::cout << " (Range: " << request.Header("Range") << ")";
                std::cout << std::endl;
            }
        }
    } catch (const std::exception& failure) {
        // Failures of the server or of publishing end the program with status 1.
        std::cerr << "resources_server: " << failure.what() << "\n";
        return 1;
    }
    return 0;
}
