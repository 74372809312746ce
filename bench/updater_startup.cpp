// Time from the start of the updater's process to its window on screen, with a local resources
// server that answers at once (goal: under 300 ms). The window counts as on screen when the X
// server maps it. For comparison, the same figure for xclock, a minimal X program.
// Needs a display: run under xvfb-run when there is none.

#include "tests/support/LoopbackServer.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/ResourcesSite.h"
#include "tests/support/ScopedTemporaryFolder.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Velmora::Test::LoopbackServer;
using Velmora::Test::PublishedRelease;
using Velmora::Test::ResourcesSite;
using Velmora::Test::ScopedTemporaryFolder;
using Velmora::Test::StartProgram;

constexpr int kRuns = 10;

double Ms(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

// The window's title: its WM_NAME, whatever its encoding (JUCE writes it as UTF8_STRING, which
// XFetchName does not return).
std::string WindowName(Display* display, Window window)
{
    std::string name;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XA_WM_NAME, 0, 1024, False, AnyPropertyType, &type, &format, &count,
            &remaining, &data) == Success && data) {
        name.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return name;
}

struct Timing {
    double described = -1; // the description request reached the server
    double mapped = -1;    // the window was mapped
};

// Starts the program and waits (at most 10 s) until a top-level window of that name is mapped.
Timing Measure(Display* display, const std::vector<std::string>& argv, const std::string& home,
    const std::string& windowName, LoopbackServer* server)
{
    if (server)
        server->ClearRequests();
    Timing timing;
    const Clock::time_point start = Clock::now();
    const pid_t pid = StartProgram(argv[0], {argv.begin() + 1, argv.end()}, {{"HOME", home}});
    if (pid < 0)
        return timing;
    const Clock::time_point deadline = start + std::chrono::seconds(10);
    pollfd xfd{ConnectionNumber(display), POLLIN, 0};
    while (timing.mapped < 0 && Clock::now() < deadline) {
        if (server && timing.described < 0 && server->RequestCount() > 0)
            timing.described = Ms(Clock::now() - start);
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != MapNotify || timing.mapped >= 0)
                continue;
            if (WindowName(display, event.xmap.window) == windowName)
                timing.mapped = Ms(Clock::now() - start);
        }
        poll(&xfd, 1, 1);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return timing;
}

void Print(const char* label, std::vector<double> values)
{
    values.erase(std::remove(values.begin(), values.end(), -1.0), values.end());
    if (values.empty()) {
        std::printf("  %-44s no result\n", label);
        return;
    }
    std::sort(values.begin(), values.end());
    std::printf("  %-44s median %7.1f ms   min %7.1f ms   max %7.1f ms\n", label, values[values.size() / 2],
        values.front(), values.back());
}

// Windows may be gone by the time their name is asked for; such errors are expected.
int IgnoreXError(Display*, XErrorEvent*)
{
    return 0;
}

} // namespace

int main()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "No display: run it as  xvfb-run -a %s\n", "bench_updater_startup");
        return 1;
    }
    XSetErrorHandler(IgnoreXError);
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);

    ScopedTemporaryFolder folder;
    const std::string home = folder.File("home");
    std::system(("mkdir -p '" + home + "/Downloads'").c_str());
    LoopbackServer server;
    ResourcesSite site(server);
    PublishedRelease release;
    release.sku = "BENCH";
    release.version = "2.0";
    release.installerFile = folder.Write("Bench-2.0.zip", std::string(1 << 20, 'x'));
    // The installer trickles, so the window stays up until the measurement has seen it.
    release.installerBehaviour.pieceSize = 1024;
    release.installerBehaviour.pieceDelay = std::chrono::milliseconds(100);
    site.Publish(release);

    const std::vector<std::string> updater = {UPDATER_EXECUTABLE, "--server", site.ServerText(), "--product-sku",
        "BENCH", "--", "/bin/true"};
    const std::vector<std::string> xclock = {"/usr/bin/xclock"};

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("Updater start-up to its window on screen (%d runs each, first run not counted)\n", kRuns);
    Measure(display, updater, home, "Auto Update", &server);
    std::vector<double> described, mapped;
    for (int run = 0; run < kRuns; ++run) {
        const Timing timing = Measure(display, updater, home, "Auto Update", &server);
        described.push_back(timing.described);
        mapped.push_back(timing.mapped);
    }
    Print("updater: process start -> description request", described);
    Print("updater: process start -> window mapped", mapped);

    if (access(xclock[0].c_str(), X_OK) == 0) {
        Measure(display, xclock, home, "xclock", nullptr);
        std::vector<double> clock;
        for (int run = 0; run < kRuns; ++run)
            clock.push_back(Measure(display, xclock, home, "xclock", nullptr).mapped);
        Print("xclock (for comparison): start -> window mapped", clock);
    }
    std::printf("  goal: window on screen in under 300 ms\n");
    XCloseDisplay(display);
    return 0;
}
