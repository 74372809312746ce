// ComputeFileChecksum of a large file next to md5sum of the same file, measured in the same run.
//   bench_ChecksumBench [size in MiB, default 1024] [rounds, default 3]
#include "BenchSupport.h"

#include "updatemanager/src/BackgroundDownloader.h"

#include <cstdlib>
#include <iostream>

using namespace Velmora::Bench;
using Velmora::UpdateManager::BackgroundDownloader;

int main(int argc, char** argv)
{
    try {
        // A missing argument gives 1024, and strtoull of text without digits gives 0. The value is
        // in MiB and shifted left by 20 for bytes, e.g. 1024 << 20 = 1,073,741,824 bytes.
        const std::uint64_t sizeMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
        const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
        ScratchFolder folder;
        const std::string file = folder.File("installer.bin");
        std::cout << "Writing a " << sizeMiB << " MiB test file in " << folder.Path().string() << "\n";
        WriteTestFile(file, sizeMiB << 20);

        // One read each first so both start from the page cache.
        std::string ours = BackgroundDownloader::ComputeFileChecksum(file);
        // md5sum's standard output goes to md5sum.txt, which is truncated on every run, so the
        // digest read afterwards comes from the last run.
        Run({"md5sum", file}, folder.File("md5sum.txt"));

        std::vector<double> oursSeconds, md5sumSeconds;
        for (int round = 0; round < rounds; ++round) {
            oursSeconds.push_back(Seconds([&] { ours = BackgroundDownloader::ComputeFileChecksum(file); }));
            md5sumSeconds.push_back(Seconds([&] { Run({"md5sum", file}, folder.File("md5sum.txt")); }));
        }
        std::ifstream md5sumOutput(folder.File("md5sum.txt"));
        std::string theirs;
        // md5sum prints the digest, then whitespace and the file name; >> stops at the first
        // whitespace, so theirs holds the digest alone, compared as text with
        // ComputeFileChecksum's result.
        md5sumOutput >> theirs;

        const double mib = static_cast<double>(sizeMiB);
        std::cout.setf(std::ios::fixed);
        std::cout.precision(3);
        std::cout << "checksum of " << sizeMiB << " MiB, " << rounds
                  << " rounds (seconds: best / median   [each run]; MiB/s of the best run)\n"
                  << "  ComputeFileChecksum  " << Figures(oursSeconds) << "   " << mib / Best(oursSeconds) << "\n"
                  << "  md5sum               " << Figures(md5sumSeconds) << "   " << mib / Best(md5sumSeconds) << "\n"
                  << "  ratio (ours / md5sum, best)   " << Best(oursSeconds) / Best(md5sumSeconds) << "  (goal <= 1.05)\n"
                  << "  ratio (ours / md5sum, median) " << Median(oursSeconds) / Median(md5sumSeconds) << "\n"
                  << "  digests " << (ours == theirs ? "agree" : "DIFFER") << ": " << ours << "\n";
        // The exit status is 1 when the two digests differ as text, even though all timings were
        // printed.
        return ours == theirs ? 0 : 1;
    } catch (const std::exception& error) {
        // Failures to write the test file or to start md5sum arrive here as exceptions and end the
        // run with status 1.
        std::cerr << "ChecksumBench: " << error.what() << "\n";
        return 1;
    }
}
