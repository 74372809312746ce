// The install helper program end to end: the tests start it on a temporary socket folder and talk
// to it as the updater does, and as a hostile or broken client might.

#include "basictools/xml_tools/PlistFile.h"
#include "installhelper/HelperServer.h"
#include "ipc/IPCClient.h"
#include "ipc/InstallHelperClient.h"
#include "platform/BundleResources_linux.h"
#include "platform/HelperBlesser_linux.h"
#include "platform/MessageChannel_linux.h"
#include "platform/MessageFrame.h"
#include "platform/PeerCredentials.h"
#include "platform/ProcessInfo.h"
#include "platform/Seam.h"
#include "tests/support/ScopedTemporaryFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Velmora;
using namespace Velmora::IPC;
using Velmora::Test::ScopedTemporaryFolder;

namespace fs = boost::filesystem;

namespace {

// Paths from compile-time macros: the helper program under test, its property list, and an
// installer script kept with the test sources.
const std::string kHelperProgram = INSTALL_HELPER_PATH;
const std::string kHelperPlist = std::string(TEST_SOURCE_DIR) + "/installhelper/InstallHelper-Info.plist";
const std::string kStandInInstaller = std::string(TEST_SOURCE_DIR) + "/scripts/standins/installer";

// Returns 0 when the file is missing or holds no number; callers check for a positive or an
// expected pid.
pid_t ReadPid(const std::string& path)
{
    std::ifstream in(path);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

// Polls condition every 10 ms and returns true as soon as it holds, or false at the first failed
// check after the limit, 5 seconds by default.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The helper program started by the test; stopped with SIGTERM at the end. Its diagnostics go
// to a file.
class HelperProcess {
public:
    // Forks and execs the helper with the program path before the given arguments, then waits for
    // the helper to write its own pid to pidFile. Ready is true only if that happened and the
    // child is still running.
    HelperProcess(const std::vector<std::string>& arguments, const std::string& pidFile, const std::string& errorFile)
        : m_errorFile(errorFile)
    {
        std::vector<std::string> argv = arguments;
        argv.insert(argv.begin(), kHelperProgram);
        // args points into argv's strings, so argv must stay alive until execv; the forked child
        // keeps its own copy of it.
        std::vector<char*> args;
        for (std::string& argument : argv)
            args.push_back(&argument[0]);
        args.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            // In the child, stderr goes to the error file so Diagnostics can read the helper's
            // messages. If execv returns, the child leaves with 127 through _exit, skipping the
            // parent's exit handlers and destructors.
            const int err = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(err, STDERR_FILENO);
            execv(args[0], args.data());
            _exit(127);
        }
        // Stops waiting early if the child ends, as when a second helper finds the socket already
        // served and exits.
        m_ready = WaitUntil([&] { return ReadPid(pidFile) == m_pid || Ended(); });
        m_ready = m_ready && !Ended();
    }
    // Stops a still running helper with SIGTERM and reaps it, so it does not outlive the test; a
    // helper that has already ended is not signalled.
    ~HelperProcess()
    {
        if (!Ended()) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, &m_status, 0);
        }
    }
    bool Ready() const { return m_ready; }
    // The result is cached because once waitpid has reaped the child, a later waitpid no longer
    // reports that pid, and the helper would seem to be running again.
    bool Ended()
    {
        if (m_ended)
            return true;
        m_ended = waitpid(m_pid, &m_status, WNOHANG) == m_pid;
        return m_ended;
    }
    int Status() const { return m_status; }
    std::string Diagnostics() const { return ScopedTemporaryFolder::Read(m_errorFile); }

private:
    std::string m_errorFile;
    pid_t m_pid = -1;
    bool m_ready = false;
    bool m_ended = false;
    int m_status = 0;
};

class InstallHelperTest : public ::testing::Test {
protected:
    // The channel must be built after m_folder and before m_scopedChannel, which the member
    // declaration order below guarantees.
    InstallHelperTest()
        : m_channel(std::make_shared<Platform::SocketMessageChannel>(m_folder.Path().string()))
        , m_scopedChannel(m_channel)
    {
        // A stand-in for the system installer that records its arguments and environment.
        m_installer = m_folder.Write("installer",
            "#!/bin/sh\nfor argument in \"$@\"; do printf '%s\\n' \"$argument\"; done > \"$0.args\"\n"
            "env > \"$0.env\"\nexit ${STANDIN_STATUS:-0}\n");
        // The script writes each argument on its own line to installer.args and its environment to
        // installer.env beside itself, then exits with STANDIN_STATUS or 0. It must be executable
        // for the helper to run it.
        chmod(m_installer.c_str(), 0755);
    }

    // The helper's socket lies in the run folder under the label name, with the pid file beside
    // it.
    std::string SocketPath() const { return m_folder.File(kInstallHelperLabel); }
    std::string PidFile() const { return SocketPath() + ".pid"; }

    // Every helper gets the allowed client, the temporary folder as run folder and the recording
    // script mapped for the installer path; extra arguments come after these.
    std::unique_ptr<HelperProcess> Start(const std::string& allowedClient, const std::vector<std::string>& more = {})
    {
        std::vector<std::string> arguments = {"--allowed-client", allowedClient, "--run-folder", m_folder.Path().string(),
            "--map", "/usr/sbin/installer=" + m_installer};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return std::make_unique<HelperProcess>(arguments, PidFile(), m_folder.File("helper.err"));
    }
    // Allows this test executable, so requests sent from here pass the client check.
    std::unique_ptr<HelperProcess> StartForThisProcess() { return Start(Platform::ProcessInfo::ExecutablePath()); }

    // Sends one request through a fresh IPCClient on the fixture's channel and returns the IPC
    // result; reply receives the answer text.
    IPCErrorCode Ask(const std::string& request, std::string& reply)
    {
        IPCClient client(kUpdaterSourceName, kInstallHelperServiceName, nullptr, 0, true, true, m_channel);
        return Request(client, request, reply, true);
    }
    // Folds a transport error into the returned text, so a failed comparison shows the error
    // rather than an empty reply.
    std::string Reply(const std::string& request)
    {
        std::string reply;
        const IPCErrorCode result = Ask(request, reply);
        return result.IsError() ? "error: " + result.GetText() : reply;
    }

    // Raw bytes over a fresh connection; true when the helper then closed the connection.
    bool ClosedAfter(const std::string& bytes, bool closeWriting)
    {
        // Connects straight to the socket without IPCClient; strncpy leaves the last byte of
        // sun_path as its terminator. A failed connect counts as not closed.
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, SocketPath().c_str(), sizeof(address.sun_path) - 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd);
            return false;
        }
        Platform::MessageFrame::WriteBytes(fd, bytes);
        // Closing the write side lets the helper see end of input, so a truncated frame is
        // reported as truncated instead of awaited.
        if (closeWriting)
            shutdown(fd, SHUT_WR);
        // With a 5 second receive timeout, a helper that keeps the connection open makes recv fail
        // with a timeout, and the result is false.
        timeval timeout {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        char buffer[64];
        const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        const bool reset = got < 0 && errno == ECONNRESET; // closed with our bytes still unread
        close(fd);
        return got == 0 || reset;
    }

    // Reads installer.args or installer.env as the recording script left them.
    std::string Recorded(const std::string& suffix) const { return ScopedTemporaryFolder::Read(m_installer + suffix); }

    ScopedTemporaryFolder m_folder;
    std::shared_ptr<Platform::MessageChannel> m_channel;
    Platform::Seam<Platform::MessageChannel>::Scoped m_scopedChannel;
    std::string m_installer;
};

// GETVERSION must answer the bundle version from the helper's property list, the same value
// HelperServer::Version gives.
TEST_F(InstallHelperTest, ReportsTheVersionOfItsPropertyList)
{
    auto helper = StartForThisProcess();
    ASSERT_TRUE(helper->Ready()) << helper->Diagnostics();
    const PlistFile plist(kHelperPlist);
    ASSERT_TRUE(plist.IsValid());
    ASSERT_FALSE(GetBundleVersion(plist).empty());
    EXPECT_EQ(GetBundleVersion(plist), Reply("GETVERSION"));
    EXPECT_EQ(GetBundleVersion(plist), InstallHelper::HelperServer::Version());
}

TEST_F(InstallHelperTest, RunsTheMappedInstallerWithItsWordsAndAFixedEnvironment)
{
    // Set only around the start so the helper inherits it; the installer the helper runs must not
    // see it in its environment.
    setenv("VELMORA_CLIENT_SETTING", "from the caller", 1);
    auto helper = StartForThisProcess();
    unsetenv("VELMORA_CLIENT_SETTING");
    ASSERT_TRUE(helper->Ready()) << helper->Diagnostics();

    const std::string package = m_folder.Write("My \"Product\" $(x).pkg", "package");
    // Inside the quoted path, each doubled quote closes and reopens quoting, so the word becomes
    // the path ending in My Product $(x).pkg without quote characters, and $(x) passes as plain
    // text.
    EXPECT_EQ("ok", Reply("run /usr/sbin/installer -verboseR -target / -pkg \"" + std::string(m_folder.File("My ")) + "\"\"Product\"\" $(x).pkg\""));
    EXPECT_EQ("-verboseR\n-target\n/\n-pkg\n" + m_folder.File("My Product $(x).pkg") + "\n", Recorded(".args"));
    const std::string environment = Recorded(".env");
    EXPECT_EQ(std::string::npos, environment.find("VELMORA_CLIENT_SETTING")) << environment;
    (void)package;
}

TEST_F(InstallHelperTest, TheStandInInstallerInstallsAnExistingPackage)
{
    // Adds a mapping of the installer path to the script from the test sources after the fixture's
    // mapping; the expected replies differ for an existing and a missing package.
    auto helper = Start(Platform::ProcessInfo::ExecutablePath(), {"--map", "/usr/sbin/installer=" + kStandInInstaller});
    ASSERT_TRUE(helper->Ready()) << helper->Diagnostics();
    const std::string package = m_folder.Write("Product 2.pkg", "package");
    EXPECT_EQ("ok", Reply("run /usr/sbin/installer -verboseR -target / -pkg \"" + package + "\""));
    EXPECT_EQ("Install failed.", Reply("run /usr/sbin/installer -verboseR -target / -pkg \"" + m_folder.File("missing.pkg") + "\""));
}

TEST_F(InstallHelperTest, RefusesEveryOtherCommandWithoutRunningIt)
{
    auto helper = StartForThisProcess();
    ASSERT_TRUE(helper->Ready()) << helper->Diagnostics();
    const std::string marker = m_folder.File("marker");
    const std::string script = m_folder.Write("uninstall me.sh", "#!/bin/sh\ntouch \"" + marker + "\"\n");

    // Request names are case sensitive, so RUN and getversion are unknown requests.
    const struct {
        std::string command;
        std::string reply;
    } cases[] = {
        {"run /bin/touch " + marker, "Refused: program not allowed."},
        {"run /bin/sh \"" + script + "\"", "Refused: program not allowed."},
        {"run " + m_installer, "Refused: program not allowed."},
        {"run sh -c \"touch " + marker + "\"", "Refused: sh only runs one uninstaller script given by its absolute path."},
        {"run sh \"" + script + "\" \"-c\"", "Refused: sh only runs one uninstaller script given by its absolute path."},
        {"run sh uninstall.sh", "Refused: sh only runs one uninstaller script given by its absolute path."},
        {"run /usr/sbin/installer -pkg \"/a.pkg", "Refused: unterminated quote."},
        {"run sh \"" + script, "Refused: unterminated quote."},
        {"run ", "Refused: empty command line."},
        {"RUN /usr/sbin/installer", "Unknown request."},
        {"getversion", "Unknown request."},
    };
    // Every refused line must leave neither the marker nor installer.args. Only after all of them
    // is the accepted sh form sent, so its marker cannot be mistaken for an earlier case.
    for (const auto& entry : cases) {
        EXPECT_EQ(entry.reply, Reply(entry.command)) << entry.command;
        EXPECT_FALSE(fs::exists(marker)) << entry.command;
        EXPECT_FALSE(fs::exists(m_installer + ".args")) << entry.command;
    }

    EXPECT_EQ("ok", Reply("run sh \"" + script + "\""));
    EXPECT_TRUE(fs::exists(marker)) << "the uninstaller form runs its script";
}

TEST_F(InstallHelperTest, AFailingCommandIsReportedAsFailure)
{
    auto helper = StartForThisProcess();
    ASSERT_TRUE(helper->Ready()) << helper->Diagnostics();
    const std::string script = m_folder.Write("fails.sh", "exit 5\n");
    // A script exiting with 5 and a script that does not exist both give Install failed.
    EXPECT_EQ("Install failed.", Reply("run sh " + script));
    EXPECT_EQ("Install failed.", Reply("run sh " + m_folder.File("missing.sh")));
}

TEST_F(InstallHelperTest, AClientThatIsNotTheAllowedExecutableIsRefusedWithoutRunningAnything)
{
    // Only /bin/true is allowed, so this test program is refused at connection time for both
    // requests, while the helper keeps running and logs the refusal.
    auto helper = Start("/bin/true");
    ASSERT_TRUE(helper->Ready()) << helper->Diagnostics();
    std::string reply = "untouched";
    EXPECT_EQ(IPCErrorCode(IPCErrorCode::ConnectionFailed), Ask("run /usr/sbin/installer -pkg \"/a.pkg\"", reply));
    EXPECT_EQ(IPCErrorCode(IPCErrorCode::ConnectionFailed), Ask("GETVERSION", reply));
    EXPECT_FALSE(fs::exists(m_installer + ".args"));
    EXPECT_FALSE(helper->Ended()) << "the helper keeps serving";
    EXPECT_NE(std::string::npos, helper->Diagnostics().find("refused a client that is not"));
}

TEST_F(InstallHelperTest, ABrokenFrameClosesOnlyThatConnection)
{
    auto helper = StartForThisProcess();
    ASSERT_TRUE(helper->Ready()) << helper->Diagnostics();

    Platform::MessageFrame request;
    request.kind = Platform::MessageFrame::kRequest;
    request.id = 1;
    request.message.SetData("message", "run /usr/sbin/installer -pkg \"/a.pkg\"");
    const std::string good = request.Encode();
    std::string badBody = good;
    badBody[4] = 9; // unknown kind

    // Each broken input goes over its own connection. The helper must close it, run nothing, and
    // still answer GETVERSION afterwards.
    EXPECT_TRUE(ClosedAfter(good.substr(0, good.size() - 3), true)) << "truncated body";
    EXPECT_TRUE(ClosedAfter(good.substr(0, 2), true)) << "truncated length";
    EXPECT_TRUE(ClosedAfter(std::string("\x00\x20\x00\x00", 4), false)) << "oversized: refused from its length alone";
    EXPECT_TRUE(ClosedAfter(badBody, false)) << "malformed body";
    EXPECT_TRUE(ClosedAfter(std::string("\x00\x00\x00\x02xx", 6), false)) << "too short a body";

    EXPECT_FALSE(fs::exists(m_installer + ".args"));
    EXPECT_FALSE(helper->Ended());
    EXPECT_EQ(InstallHelper::HelperServer::Version(), Reply("GETVERSION")) << "the helper keeps serving";
    const std::string diagnostics = helper->Diagnostics();
    for (const char* problem : {"truncated frame", "oversized frame", "malformed frame"})
        EXPECT_NE(std::string::npos, diagnostics.find(problem)) << problem;
}

TEST_F(InstallHelperTest, ARequestWithoutMessageDataIsAnsweredNotRun)
{
    auto helper = StartForThisProcess();
    ASSERT_TRUE(helper->Ready()) << helper->Diagnostics();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, SocketPath().c_str(), sizeof(address.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    Platform::MessageFrame request;
    request.kind = Platform::MessageFrame::kRequest;
    request.id = 7;
    // The text is stored as a string field where data is expected. The helper must still reply as
    // a reply kind with the same id 7 and Malformed request. as data, and run nothing.
    request.message.SetString("message", "run /usr/sbin/installer"); // a string, not data
    ASSERT_TRUE(Platform::MessageFrame::WriteBytes(fd, request.Encode()));
    Platform::MessageFrame reply;
    ASSERT_EQ(Platform::MessageFrame::eReadResult::kFrame, Platform::MessageFrame::Read(fd, reply));
    close(fd);
    EXPECT_EQ(Platform::MessageFrame::kReply, reply.kind);
    EXPECT_EQ(7u, reply.id);
    std::string text;
    EXPECT_TRUE(reply.message.GetData("message", text));
    EXPECT_EQ("Malformed request.", text);
    EXPECT_FALSE(fs::exists(m_installer + ".args"));
}

TEST_F(InstallHelperTest, ASecondHelperDoesNotTakeOverAServedSocket)
{
    auto first = StartForThisProcess();
    ASSERT_TRUE(first->Ready()) << first->Diagnostics();
    auto second = StartForThisProcess();
    // Ready stays false because the pid file keeps the first helper's pid. The second helper exits
    // with status 1, which waitpid encodes as 1 << 8, while the first keeps answering. Stopping
    // the first removes its socket and pid file.
    EXPECT_FALSE(second->Ready());
    EXPECT_TRUE(WaitUntil([&] { return second->Ended(); }));
    EXPECT_EQ(1 << 8, second->Status());
    EXPECT_EQ(InstallHelper::HelperServer::Version(), Reply("GETVERSION"));
    first.reset();
    EXPECT_FALSE(fs::exists(SocketPath())) << "a stopped helper removes its socket";
    EXPECT_FALSE(fs::exists(PidFile()));
}

// Blessing through the Linux stand-in of SMJobBless: the updater (here, this test program) has
// the helper installed into a tools folder and started for itself, then talks to it.
TEST_F(InstallHelperTest, BlessingInstallsAndStartsTheHelperForThisExecutable)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "installing the helper needs root";
    const std::string tools = m_folder.File("tools");
    auto blesser = std::make_shared<Platform::LinuxHelperBlesser>();
    // The blesser installs kHelperProgram into the tools folder, uses the temporary run folder and
    // passes the installer mapping on to the helper.
    blesser->SetHelperProgramPath(kHelperProgram);
    blesser->SetRunFolder(m_folder.Path().string());
    blesser->SetToolsFolder(tools);
    blesser->SetExtraArguments({"--map", "/usr/sbin/installer=" + m_installer});
    Platform::Seam<Platform::HelperBlesser>::Scoped scopedBlesser(blesser);
    fs::create_directories(m_folder.Path() / "bin");
    // The helper's property list goes into the bin folder, next to the updater path given to
    // LinuxBundleResources.
    fs::copy_file(kHelperPlist, m_folder.Path() / "bin/InstallHelper-Info.plist");
    Platform::Seam<Platform::BundleResources>::Scoped scopedBundle(
        std::make_shared<Platform::LinuxBundleResources>(m_folder.File("bin/updater")));

    // The installed helper is not this test's child: it is told to stop and then awaited, since
    // on its way out it removes its socket and pid file from the folder the fixture is about to
    // remove (removing alongside it made the fixture give up and leave the folder behind).
    struct StopInstalled {
        std::string pidFile;
        ~StopInstalled()
        {
            // Signals the pid only if that process still runs an executable whose path holds the
            // helper name, so a stale pid file or reused pid is left alone; then it waits until
            // the process is gone.
            const pid_t pid = ReadPid(pidFile);
            const auto runsHelper = [pid] {
                return Platform::PeerCredentials::ExecutableOf(pid).find("com.Velmora.InstallHelper") != std::string::npos;
            };
            if (pid > 0 && runsHelper()) {
                kill(pid, SIGTERM);
                WaitUntil([&] { return !runsHelper(); });
            }
        }
    } stop {PidFile()};

    // The helper needs blessing at first. RunWithInstallHelper then installs, starts and uses it,
    // and the script records the installer words.
    EXPECT_TRUE(InstallHelperNeedsBlessing());
    const std::string package = m_folder.Write("Product.pkg", "package");
    EXPECT_TRUE(RunWithInstallHelper("/usr/sbin/installer -verboseR -target / -pkg \"" + package + "\""));
    EXPECT_EQ("-verboseR\n-target\n/\n-pkg\n" + package + "\n", Recorded(".args"));

    const std::string installed = tools + "/com.Velmora.InstallHelper";
    struct stat info {};
    ASSERT_EQ(0, stat(installed.c_str(), &info));
    // The installed copy must be mode 0755 and be the executable of the process named in the pid
    // file.
    EXPECT_EQ(0755u, info.st_mode & 07777);
    const pid_t first = ReadPid(PidFile());
    EXPECT_EQ(installed, Platform::PeerCredentials::ExecutableOf(first));
    EXPECT_FALSE(InstallHelperNeedsBlessing());

    // Blessing again replaces the running helper.
    ASSERT_TRUE(BlessInstallHelper());
    const pid_t second = ReadPid(PidFile());
    EXPECT_NE(first, second);
    EXPECT_TRUE(WaitUntil([&] { return Platform::PeerCredentials::ExecutableOf(first).empty(); }));
    EXPECT_FALSE(InstallHelperNeedsBlessing());
}

} // namespace
