#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace Velmora::Test {

// Variables set for a program on top of this process's environment, in order (a later entry
// wins over an earlier one of the same name).
using ProgramEnvironment = std::vector<std::pair<std::string, std::string>>;

// What a program left when it ran to its end or was stopped.
struct ProgramRun {
    int status = -1; // exit status; -1 when it could not start or did not end by itself in time
    std::string out; // standard output
};

// Both functions take the program as a path (no lookup in PATH) and are safe to call while
// other threads of the test run (loopback servers): the program is started with posix_spawn.

// Runs a program with its arguments and environment, collecting its standard output; standard
// input and error stay this process's. A program still running after limit is killed, so a
// regression cannot hang the test run.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
    std::chrono::milliseconds limit, const ProgramEnvironment& environment = {});

// Starts a program in the background with its standard output and error discarded, and returns
// its process id (-1 when it could not start); the caller stops and reaps it.
pid_t StartProgram(const std::string& program, const std::vector<std::string>& arguments,
    const ProgramEnvironment& environment = {});

} // namespace Velmora::Test
