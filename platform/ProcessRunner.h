#pragma once

#include <string>
#include <vector>

namespace Velmora::Platform {

// Starts a program without a shell and waits for it. Every argument reaches the program as one
// whole word, so blanks or shell characters in paths change nothing.
// Thread safety: Run() may be called from any thread; the child only calls exec functions.
class ProcessRunner final {
public:
    struct Options {
        // Look argv[0] up in PATH instead of taking it as a path (not with an environment).
        bool searchPath = false;
        // When set, the program gets exactly this environment ("NAME=value" entries) instead
        // of the caller's.
        const std::vector<std::string>* environment = nullptr;
        // Connect the program's standard input to /dev/null.
        bool nullInput = false;
    };

    // Runs argv[0] with the other entries as its arguments and waits until it ends.
    // Returns the status the way the C library's system() reports it: 0 for success, the exit
    // code shifted left by 8, or the terminating signal; 127 << 8 when the program could not be
    // started; -1 when no process could be created or argv is empty.
    static int Run(const std::vector<std::string>& argv);
    static int Run(const std::vector<std::string>& argv, const Options& options);

    // The argument list joined by single blanks, for log lines.
    static std::string Describe(const std::vector<std::string>& argv);
};

} // namespace Velmora::Platform
