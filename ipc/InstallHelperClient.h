#pragma once

#include <string>

namespace Velmora::IPC {

// The install helper: a privileged program that runs install and uninstall command lines for
// the updater. Its Mach service is IPCClient::kServiceNamePrefix + kInstallHelperServiceName.
constexpr const char* kInstallHelperServiceName = "InstallHelper";
constexpr const char* kInstallHelperLabel = "com.Velmora.InstallHelper";
constexpr const char* kUpdaterSourceName = "updater";
// The helper's property list that the updater's bundle carries: the helper version it expects.
constexpr const char* kInstallHelperInfoResource = "InstallHelper-Info.plist";
// Requests and the reply that means success.
constexpr const char* kGetVersionRequest = "GETVERSION";
constexpr const char* kRunRequestPrefix = "run ";
constexpr const char* kRunSucceededReply = "ok";

// These block the calling thread (the install thread) and log nothing; every failure is
// reported through the result.

// True when the helper must be (re)installed: it does not answer "GETVERSION" within five tries,
// or its version differs from the one in the bundle's kInstallHelperInfoResource.
bool InstallHelperNeedsBlessing();

// Installs and starts the helper with the user's consent; true when that succeeded.
bool BlessInstallHelper();

// Blesses the helper first when needed, then has it run commandLine: blank-separated words, a
// double-quoted part being one word, the first word the program. True when the helper answered
// "ok".
bool RunWithInstallHelper(const std::string& commandLine);

} // namespace Velmora::IPC
