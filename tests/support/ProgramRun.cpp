/*
 * Runs external programs with posix_spawn, adding or overriding environment variables on top of
 * this process's environment. RunProgram captures standard output through a pipe until the program
 * closes it or the time limit passes, then waits for the exit and kills the program at the
 * deadline. StartProgram sends both outputs to /dev/null and returns the process id without
 * waiting for it.
 */
#include "tests/support/ProgramRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

// The current environment, copied by Spawn as the base for every child.
extern char** environ;

namespace Velmora::Test {
namespace {

// Starts program with outputs arranged by actions; -1 when it cannot be started.
pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments,
    const ProgramEnvironment& environment, const posix_spawn_file_actions_t& actions)
{
    std::vector<std::string> variables;
    for (char** variable = environ; *variable; ++variable)
        variables.emplace_back(*variable);
    // Each override replaces the first variable starting with "NAME=" or is appended; nothing is
    // ever removed, and an empty value sets the variable to empty.
    for (const auto& [name, value] : environment) {
        const std::string prefix = name + "=";
        auto kept = variables.begin();
        while (kept != variables.end() && kept->compare(0, prefix.size(), prefix) != 0)
            ++kept;
        if (kept == variables.end())
            variables.push_back(prefix + value);
        else
            *kept = prefix + value;
    }
    std::vector<char*> envp;
    // These pointers point into variables and words, which must stay alive and unchanged until
    // posix_spawn returns.
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn does not search PATH, so program must be a path; it is also passed as argv[0].
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    return pid;
}

} // namespace

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
    std::chrono::milliseconds limit, const ProgramEnvironment& environment)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Close-on-exec, so that programs other threads start meanwhile do not hold the pipe open.
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on standard output, so the child keeps the write end there while
    // the copy under its original number closes at exec.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    const pid_t pid = Spawn(program, arguments, environment, actions);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end at once; otherwise read would never see end of file after
    // the child exits.
    close(pipeFds[1]);
    ProgramRun run;
    if (pid < 0) {
        close(pipeFds[0]);
        return run;
    }

    pollfd readable{pipeFds[0], POLLIN, 0};
    char buffer[4096];
    // Reading ends at end of file, a read error or the deadline; output written after that is not
    // captured.
    while (std::chrono::steady_clock::now() < deadline) {
        const int ready = poll(&readable, 1, 100);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        const ssize_t count = read(pipeFds[0], buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        run.out.append(buffer, static_cast<std::size_t>(count));
    }
    close(pipeFds[0]);

    int status = 0;
    // Checks every 10 ms until the child exits; at the deadline it is killed and reaped, and run
    // keeps whatever output was read but gets no status.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // status is taken only from a normal exit, not from a child ended by a signal.
    if (WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    return run;
}

pid_t StartProgram(const std::string& program, const std::vector<std::string>& arguments,
    const ProgramEnvironment& environment)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opens /dev/null as the child's standard output, then points standard error at the same file;
    // nothing here waits for the child, so the caller owns the returned pid.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const pid_t pid = Spawn(program, arguments, environment, actions);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

} // namespace Velmora::Test
