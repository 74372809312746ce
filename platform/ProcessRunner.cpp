/*
 * Runs a program in a forked child through execve, execvp or execv, as the options choose, and
 * blocks in waitpid until it ends, returning the raw wait status.
 */
#include "platform/ProcessRunner.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Velmora::Platform {

int ProcessRunner::Run(const std::vector<std::string>& argv)
{
    return Run(argv, Options());
}

int ProcessRunner::Run(const std::vector<std::string>& argv, const Options& options)
{
    if (argv.empty())
        return -1;

    // Everything the child needs is prepared before fork: after it only exec-safe calls are made.
    std::vector<char*> args;
    // These pointers point into argv's strings, which outlive the exec; the trailing null ends the
    // list, as exec requires.
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    if (options.environment) {
        for (const std::string& entry : *options.environment)
            env.push_back(const_cast<char*>(entry.c_str()));
        // The environment list needs its own null terminator; without an environment, env stays
        // empty and is never passed.
        env.push_back(nullptr);
    }

    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (options.nullInput) {
            const int devNull = open("/dev/null", O_RDONLY);
            if (devNull >= 0) {
                dup2(devNull, STDIN_FILENO);
                if (devNull != STDIN_FILENO)
                    close(devNull);
            }
        }
        if (options.environment)
            execve(args[0], args.data(), env.data());
        else if (options.searchPath)
            execvp(args[0], args.data());
        else
            execv(args[0], args.data());
        // Reached only when exec failed; _exit skips atexit handlers and stdio buffers copied from
        // the parent, and 127 marks a program that could not start.
        _exit(127);
    }

    int status = 0;
    // A signal that interrupts waitpid only restarts the wait, so EINTR is never reported as a
    // failure.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

std::string ProcessRunner::Describe(const std::vector<std::string>& argv)
{
    std::string text;
    for (const std::string& arg : argv) {
        if (!text.empty())
            text += ' ';
        text += arg;
    }
    return text;
}

} // namespace Velmora::Platform
