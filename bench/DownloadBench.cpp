// Download of a large file over loopback from nginx (started here, with its own configuration in
// a scratch folder): the background downloader next to `curl -o` of the same file, and a plain
// POCO read loop for reference, measured in the same run, each download in a process of its own.
// Also prints the downloading process's memory.
//   bench_DownloadBench [size in MiB, default 1024] [rounds, default 3]
#include "BenchSupport.h"

#include "updatemanager/src/BackgroundDownloader.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/URI.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <unistd.h>

using namespace Velmora::Bench;
using Velmora::UpdateManager::BackgroundDownloader;

namespace {

// nginx serving one folder on 127.0.0.1, in the foreground as a child of this program.
class Nginx {
public:
    // Picks a free loopback port, writes a configuration into the scratch folder and starts nginx
    // on that port. It returns only once a connection to the port succeeds, and throws when nginx
    // cannot be started or never listens.
    Nginx(const ScratchFolder& folder, const std::string& root)
    {
        {
            // Binding to port 0 lets the system choose an unused port; the probe socket closes at
            // the end of this block so nginx can bind the same port.
            Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
            m_port = probe.address().port();
        }
        const std::string prefix = folder.File("nginx");
        boost::filesystem::create_directories(prefix + "/logs");
        const std::string config = prefix + "/nginx.conf";
        // Every path nginx writes (pid file, error log, temporary folders) lies under prefix, so
        // it needs no access to its default system folders; access logging is off.
        std::ofstream(config) << "worker_processes 1;\n"
                              << "pid " << prefix << "/nginx.pid;\n"
                              << "error_log " << prefix << "/logs/error.log;\n"
                              << "events { worker_connections 64; }\n"
                              << "http {\n"
                              << "  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
                              << "  client_body_temp_path " << prefix << "/body;\n"
                              << "  proxy_temp_path " << prefix << "/proxy;\n"
                              << "  fastcgi_temp_path " << prefix << "/fastcgi;\n"
                              << "  uwsgi_temp_path " << prefix << "/uwsgi;\n"
                              << "  scgi_temp_path " << prefix << "/scgi;\n"
                              << "  server { listen 127.0.0.1:" << m_port << "; root " << root << "; }\n"
                              << "}\n";
        // -e names the error log used before the configuration is read. With daemon off and
        // master_process off, nginx stays one foreground process, the spawned child itself, so
        // m_pid is the process Stop signals and reaps.
        std::vector<std::string> command{"nginx", "-p", prefix, "-c", config, "-e", prefix + "/logs/error.log", "-g",
            "daemon off; master_process off;"};
        std::vector<char*> argv;
        for (auto& word : command)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&m_pid, "nginx", nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start nginx (scripts/setup.sh installs it)");
        // Up to 100 attempts 50 ms apart, about 5 seconds. A refused connection throws and is
        // retried; a successful one is closed when the socket goes out of scope.
        for (int attempt = 0; attempt < 100; ++attempt) {
            try {
                Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", m_port));
                return;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        // A constructor that throws runs no destructor, so the child is stopped here.
        Stop();
        throw std::runtime_error("nginx did not start listening");
    }
    ~Nginx() { Stop(); }

    std::string Url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(m_port) + "/" + name; }

private:
    void Stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        // Reset so that a second call, as from the destructor after an explicit Stop, sends no
        // signal.
        m_pid = -1;
    }

    pid_t m_pid = -1;
    Poco::UInt16 m_port = 0;
};

// Resident set size now, in MiB.
double CurrentRssMiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    // statm's second field is resident pages; times the page size over 2^20 gives MiB, e.g. 2560
    // pages of 4096 bytes give 10 MiB.
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void PocoLoop(const std::string& url, const std::string& destination)
{
    Poco::URI uri(url);
    Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathAndQuery(), Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& body = session.receiveResponse(response);
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    char buffer[8192];
    // The last read may fill less than the buffer and fail, yet gcount() is above zero, so that
    // tail is still written; the loop ends on a read that gets nothing.
    while (body.read(buffer, sizeof buffer) || body.gcount() > 0)
        out.write(buffer, body.gcount());
}

} // namespace

// Child modes: one download in a process of its own, like curl's. Prints its figures to standard
// output: "<state> <peak RSS MiB> <lowest RSS MiB> <highest RSS MiB>" (RSS sampled while running).
int DownloadOnce(const std::string& url, const std::string& destination, std::int64_t expected)
{
    // Peak RSS of this process before the downloader exists, the baseline for the peak printed at
    // the end.
    const double rssBefore = PeakRssMiB();
    double rssLow = 1e9, rssHigh = 0;
    BackgroundDownloader downloader;
    downloader.StartDownload({url, destination, "", expected, 0});
    // Polls every 50 ms until the state leaves kNotStarted and kRunning, sampling the current RSS
    // each time; a download that ends before the first sleep is still sampled once.
    while (downloader.GetState() == BackgroundDownloader::kNotStarted ||
           downloader.GetState() == BackgroundDownloader::kRunning) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double rss = CurrentRssMiB();
        rssLow = std::min(rssLow, rss);
        rssHigh = std::max(rssHigh, rss);
    }
    // Counted as finished only when the downloader reports kFinished and the file on disk has
    // exactly the expected number of bytes.
    const bool finished = downloader.GetState() == BackgroundDownloader::kFinished &&
        BackgroundDownloader::GetFileSize(destination) == expected;
    // The parent reads these five fields from the report in this order.
    std::cout << (finished ? "finished" : "failed") << " " << rssBefore << " " << PeakRssMiB() << " " << rssLow << " "
              << rssHigh << "\n";
    return finished ? 0 : 1;
}

int main(int argc, char** argv)
{
    try {
        // The benchmark starts itself again with --download or --poco-loop, so each contender
        // downloads in a process of its own.
        if (argc == 5 && std::string(argv[1]) == "--download")
            return DownloadOnce(argv[2], argv[3], std::atoll(argv[4]));
        if (argc == 4 && std::string(argv[1]) == "--poco-loop") {
            PocoLoop(argv[2], argv[3]);
            return 0;
        }

        const std::uint64_t sizeMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
        const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
        ScratchFolder folder;
        boost::filesystem::create_directories(folder.Path() / "www");
        // The owner gets all rights and others get execute, so a process running as another user
        // can pass through the scratch folder to the served files.
        boost::filesystem::permissions(folder.Path(), boost::filesystem::owner_all | boost::filesystem::others_exe);
        const std::string source = folder.File("www/installer.bin");
        std::cout << "Writing a " << sizeMiB << " MiB test file in " << folder.Path().string() << "\n";
        WriteTestFile(source, sizeMiB << 20);
        Nginx nginx(folder, folder.File("www"));
        const std::string url = nginx.Url("installer.bin");
        const std::string destination = folder.File("downloaded.bin");
        // The path of this program, for starting it again in its child modes.
        const std::string self = boost::filesystem::canonical("/proc/self/exe").string();
        const std::string report = folder.File("report.txt");

        // Every contender is a process of its own, started the same way, and every run starts
        // from the same state: no file at the destination, nothing left to write back. The order
        // changes every round, so no contender always follows the same other one (on some
        // machines a large write runs slower right after another process's large write).
        std::vector<double> oursSeconds, curlSeconds, pocoSeconds;
        bool allFinished = true;
        double peakBefore = 0, peakAfter = 0, rssLow = 1e9, rssHigh = 0;
        // Removes the last download and flushes written data to disk, so no run pays for writing
        // back the previous one.
        const auto settle = [&] {
            boost::filesystem::remove(destination);
            ::sync();
        };
        const std::function<void()> contenders[] = {
            [&] {
                settle();
                curlSeconds.push_back(Seconds([&] {
                    if (Run({"curl", "-s", "-o", destination, url}) != 0)
                        throw std::runtime_error("curl failed");
                }));
            },
            [&] {
                settle();
                int status = 0;
                oursSeconds.push_back(Seconds([&] {
                    // The expected size goes as bytes, sizeMiB shifted by 20; the child's standard
                    // output, its figures, replaces report.
                    status = Run({self, "--download", url, destination, std::to_string(sizeMiB << 20)}, report);
                }));
                std::ifstream figures(report);
                std::string state;
                double before = 0, after = 0, low = 0, high = 0;
                figures >> state >> before >> after >> low >> high;
                // Stays true only when every run of ours exited with 0 and reported finished; the
                // memory figures keep the extremes over all rounds.
                allFinished = allFinished && status == 0 && state == "finished";
                peakBefore = std::max(peakBefore, before);
                peakAfter = std::max(peakAfter, after);
                rssLow = std::min(rssLow, low);
                rssHigh = std::max(rssHigh, high);
            },
            [&] {
                settle();
                pocoSeconds.push_back(Seconds([&] {
                    if (Run({self, "--poco-loop", url, destination}) != 0)
                        throw std::runtime_error("POCO loop failed");
                }));
            },
        };
        // Rotates the start: round 0 runs curl, ours, POCO; round 1 runs ours, POCO, curl; round 2
        // runs POCO, curl, ours; round 3 repeats round 0.
        for (int round = 0; round < rounds; ++round)
            for (int i = 0; i < 3; ++i)
                contenders[(round + i) % 3]();
        boost::filesystem::remove(destination);

        const double mib = static_cast<double>(sizeMiB);
        std::cout.setf(std::ios::fixed);
        std::cout.precision(3);
        std::cout << "download of " << sizeMiB << " MiB from nginx on 127.0.0.1, " << rounds
                  << " rounds, each download a process of its own"
                  << " (seconds: best / median   [each run]; MiB/s of the best run)\n"
                  << "  BackgroundDownloader   " << Figures(oursSeconds) << "   " << mib / Best(oursSeconds) << "\n"
                  << "  curl -o                " << Figures(curlSeconds) << "   " << mib / Best(curlSeconds) << "\n"
                  << "  plain POCO 8 KiB loop  " << Figures(pocoSeconds) << "   " << mib / Best(pocoSeconds) << "\n"
                  << "  ratio (ours / curl, best)   " << Best(oursSeconds) / Best(curlSeconds) << "  (goal <= 1.0)\n"
                  << "  ratio (ours / curl, median) " << Median(oursSeconds) / Median(curlSeconds) << "\n"
                  << "  ratio (POCO loop / curl, median) " << Median(pocoSeconds) / Median(curlSeconds) << "\n"
                  << "memory of the downloading process: peak RSS " << peakBefore << " MiB before the download, "
                  << peakAfter << " MiB after; RSS while downloading " << rssLow << " .. " << rssHigh << " MiB\n"
                  << "downloads " << (allFinished ? "finished complete" : "DID NOT FINISH COMPLETE") << "\n";
        // Status 1 when any run of ours did not finish complete; curl and POCO failures throw
        // instead.
        return allFinished ? 0 : 1;
    } catch (const std::exception& error) {
        // The Nginx destructor has already stopped the server by the time this runs, because nginx
        // is destroyed when the try block is left.
        std::cerr << "DownloadBench: " << error.what() << "\n";
        return 1;
    }
}
