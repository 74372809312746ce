/*
 * Turns the stored relaunch arguments into an execv call that replaces the updater with the
 * product.
 */
#include "updater/RelaunchCommand.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <unistd.h>

namespace Velmora::Updater {

std::string RelaunchCommand::ExecutablePath(const std::string& firstArgument)
{
    std::string path = firstArgument;
    // Strips one quote per end, so "/a b" gives /a b.
    if (!path.empty() && path.front() == '"')
        path.erase(0, 1);
    if (!path.empty() && path.back() == '"')
        path.pop_back();
    return path;
}

void RelaunchCommand::Execute(bool requested, const std::vector<std::string>& arguments)
{
    if (!requested || arguments.empty())
        return;

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const std::string path = ExecutablePath(arguments.front());

    // Diagnostics still buffered for a pipe would vanish with this process image.
    std::cout.flush();
    std::fflush(stdout);
    ::execv(path.c_str(), argv.data());
    // Reached only when execv failed.
    std::exit(1);
}

} // namespace Velmora::Updater
