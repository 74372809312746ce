/*
 * Entry point of the install helper. It parses the options, and with --install it returns the
 * result of InstallAndStart. Otherwise it listens and then serves until SIGTERM or SIGINT stops
 * the server. Exit status 2 means bad arguments, 1 a failed Listen and 0 a normal end of Serve.
 */
#include "installhelper/HelperInstaller.h"
#include "installhelper/HelperOptions.h"
#include "installhelper/HelperServer.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Set only after Listen succeeds and cleared once Serve returns, so the handler stops only a
// server that is serving.
Velmora::InstallHelper::HelperServer* g_server = nullptr;

void OnStopSignal(int)
{
    if (g_server)
        g_server->Stop();
}

} // namespace

int main(int argc, char** argv)
{
    using namespace Velmora::InstallHelper;
    // Without this, a write to a client that has closed its end would end the process; ignored,
    // the write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);

    HelperOptions options;
    std::string error;
    if (!options.Parse(std::vector<std::string>(argv + 1, argv + argc), error)) {
        std::fprintf(stderr, "InstallHelper: %s\n"
                             "Usage: InstallHelper [--install] --allowed-client PATH [--service-name NAME] "
                             "[--run-folder DIR] [--tools-folder DIR] [--map TOOL=PATH]...\n",
            error.c_str());
        return 2;
    }
    if (options.install)
        return InstallAndStart(options);

    HelperServer server(options);
    if (!server.Listen(error)) {
        std::fprintf(stderr, "InstallHelper: %s\n", error.c_str());
        return 1;
    }
    // Set before the handlers are installed, so a signal that arrives right after sigaction
    // already finds the server.
    g_server = &server;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    server.Serve();
    g_server = nullptr;
    return 0;
}
