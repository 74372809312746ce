// CPU used by the updater's window while an install runs: the 50 ms timer with its state pass
// on the message thread (goal: under 1% of one core). The install is made long by a disk-image
// tool that takes several seconds to attach the image; the figures are taken in that time, per
// thread (the message thread runs the timer and the state pass) and for the whole process.
// Uses the test build of the updater (its platform settings come from the environment) and
// needs a display: run under xvfb-run when there is none.

#include "tests/support/LoopbackServer.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/ResourcesSite.h"
#include "tests/support/ScopedTemporaryFolder.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Velmora::Test::LoopbackServer;
using Velmora::Test::PublishedRelease;
using Velmora::Test::ResourcesSite;
using Velmora::Test::ScopedTemporaryFolder;
using Velmora::Test::StartProgram;

constexpr int kSampleSeconds = 8;

// User plus system time, in clock ticks, from a /proc stat file; -1 when it cannot be read.
long long CpuTicks(const std::string& statFile)
{
    std::ifstream in(statFile);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            utime = std::stoll(field);
        else if (index == 15) {
            stime = std::stoll(field);
            return utime + stime;
        }
    }
    return -1;
}

// Ticks of every thread of a process, by thread id, with the thread's name.
std::map<std::string, std::pair<std::string, long long>> ThreadTicks(const std::string& proc)
{
    std::map<std::string, std::pair<std::string, long long>> threads;
    DIR* tasks = opendir((proc + "/task").c_str());
    if (!tasks)
        return threads;
    while (const dirent* entry = readdir(tasks)) {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == "..")
            continue;
        std::ifstream comm(proc + "/task/" + tid + "/comm");
        std::string name;
        std::getline(comm, name);
        threads[tid] = {name, CpuTicks(proc + "/task/" + tid + "/stat")};
    }
    closedir(tasks);
    return threads;
}

} // namespace

int main()
{
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "No display: run it as  xvfb-run -a bench_updater_install_cpu\n");
        return 1;
    }
    ScopedTemporaryFolder folder;
    const std::string home = folder.File("home");
    std::system(("mkdir -p '" + home + "/Downloads' '" + folder.File("run") + "'").c_str());
    // An image without a package: the install fails after the slow attach, so no install helper
    // is involved.
    std::system(("cd '" + folder.Path().string() + "' && echo hello > 'Read Me.txt' && zip -q Bench-2.0.dmg 'Read Me.txt'").c_str());
    const std::string attached = folder.File("attach-started");
    const std::string tool = folder.Write("slow-hdiutil",
        "#!/bin/sh\n[ \"$1\" = attach ] && touch '" + attached + "' && sleep " + std::to_string(kSampleSeconds + 5) +
            "\nexec '" STANDIN_FOLDER "/hdiutil' \"$@\"\n");
    chmod(tool.c_str(), 0755);

    LoopbackServer server;
    ResourcesSite site(server);
    PublishedRelease release;
    release.sku = "BENCH";
    release.version = "2.0";
    release.installerFile = folder.File("Bench-2.0.dmg");
    site.Publish(release);

    const pid_t pid = StartProgram(UPDATER_TESTBUILD_EXECUTABLE, {"--server", site.ServerText(), "--product-sku", "BENCH"},
        {{"HOME", home}, {"UPDATER_TEST_HDIUTIL", tool}, {"UPDATER_TEST_MOUNT_BASE", folder.File("Volumes/updatemanager")},
            {"UPDATER_TEST_RUN_FOLDER", folder.File("run")}, {"UPDATER_TEST_TOOLS_FOLDER", folder.File("tools")}});
    if (pid < 0) {
        std::fprintf(stderr, "Cannot start the updater.\n");
        return 1;
    }

    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while (access(attached.c_str(), F_OK) != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (access(attached.c_str(), F_OK) != 0) {
        std::fprintf(stderr, "The install did not start.\n");
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 1;
    }
    const std::string proc = "/proc/" + std::to_string(pid);
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    // JUCE's X11 window keeps a 10 ms repaint poll running for 3 s after its last repaint (here
    // the status text of the install), so the first seconds and the steady state differ.
    std::printf("Updater window while an install runs (clock tick %.0f ms; goal: under 1 %% of one core)\n",
        1000.0 / tick);
    const auto sample = [&](const char* label, std::chrono::milliseconds length) {
        const auto before = ThreadTicks(proc);
        const long long allBefore = CpuTicks(proc + "/stat");
        const Clock::time_point from = Clock::now();
        std::this_thread::sleep_for(length);
        const auto after = ThreadTicks(proc);
        const long long allAfter = CpuTicks(proc + "/stat");
        const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
        std::printf("  %s (%.1f s)\n", label, seconds);
        std::printf("    whole process                          %6.2f %% of one core\n",
            100.0 * static_cast<double>(allAfter - allBefore) / tick / seconds);
        for (const auto& [tid, thread] : after) {
            const auto earlier = before.find(tid);
            const long long ticks = thread.second - (earlier == before.end() ? 0 : earlier->second.second);
            const std::string name = tid == std::to_string(pid) ? "message thread (timer + state pass)" : thread.first;
            std::printf("    %-38s %6.2f %%\n", name.c_str(), 100.0 * static_cast<double>(ticks) / tick / seconds);
        }
    };
    sample("first 3 s of the install", std::chrono::milliseconds(3000));
    sample("steady state", std::chrono::milliseconds(kSampleSeconds * 1000));

    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 0;
}
