#pragma once

// Small helpers shared by the benchmark programs: a scratch folder, large test files, running a
// command line tool and timing, peak memory.

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace Velmora::Bench {

// A scratch folder under the system's temporary folder, removed with its content at the end.
class ScratchFolder {
public:
    ScratchFolder()
        : m_path(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("velmora-bench-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(m_path);
    }
    ~ScratchFolder()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(m_path, ignored);
    }
    std::string File(const std::string& name) const { return (m_path / name).string(); }
    const boost::filesystem::path& Path() const { return m_path; }

private:
    boost::filesystem::path m_path;
};

// Writes size bytes of varied content (not all zeros, so nothing compresses or sparsifies it).
inline void WriteTestFile(const std::string& path, std::uint64_t size)
{
    std::vector<std::uint64_t> block(1 << 17); // 1 MiB
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::uint64_t written = 0; written < size;) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const auto count = static_cast<std::streamsize>(std::min<std::uint64_t>(size - written, block.size() * 8));
        out.write(reinterpret_cast<const char*>(block.data()), count);
        written += static_cast<std::uint64_t>(count);
    }
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

inline double Seconds(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a program (looked up in PATH) with its arguments, standard output to outputFile when
// given; returns its exit status.
inline int Run(const std::vector<std::string>& command, const std::string& outputFile = "")
{
    std::vector<char*> argv;
    for (const auto& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!outputFile.empty())
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error("cannot start " + command[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Highest resident set size of this process so far, in MiB.
inline double PeakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
}

inline double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline double Best(const std::vector<double>& values)
{
    return *std::min_element(values.begin(), values.end());
}

// "best / median   [each run]", seconds.
inline std::string Figures(const std::vector<double>& values)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.3f / %.3f   [", Best(values), Median(values));
    std::string figures = text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::snprintf(text, sizeof text, "%s%.3f", i ? " " : "", values[i]);
        figures += text;
    }
    return figures + "]";
}

} // namespace Velmora::Bench
