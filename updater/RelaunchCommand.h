#pragma once

#include <string>
#include <vector>

namespace Velmora::Updater {

// Starts the product again once its update is installed, by replacing the updater's own
// process. Runs on the main thread after the message loop has ended.
class RelaunchCommand final {
public:
    // The program of a relaunch command: its first argument without one leading and one
    // trailing double quote. No other unquoting is done.
    static std::string ExecutablePath(const std::string& firstArgument);

    // Replaces this process with the relaunch command: the program path unquoted, the argument
    // vector in its stored (quoted) form, the environment inherited, no PATH search.
    // Returns only when nothing is to be done (not requested, or no argument). When the
    // program cannot be executed the process ends with status 1.
    static void Execute(bool requested, const std::vector<std::string>& arguments);
};

} // namespace Velmora::Updater
