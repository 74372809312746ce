#pragma once

#include <string>

namespace Velmora {
namespace UpdateManager {

class Installer;

// The steps of an install, run on the install thread. None of them throws.

// The installer type of the file, with its dot (".dmg", ".zip", ...): the "extension" of its
// confirm file when that is readable and not empty, else the extension of the file's name.
std::string GetInstallerExtension(const std::string& installerFilePath);

// The first regular file (links followed) directly inside folder whose name ends in "." +
// extension, in the order the file system lists them; empty when there is none or the folder
// cannot be read.
std::string FindFileWithExtension(const std::string& folder, const std::string& extension);

// Extracts the ZIP archive into the installer's destination, or beside the archive when the
// installer names none. False when the archive cannot be read, is damaged, or has an entry that
// would land outside the destination or could not be extracted.
bool ExtractArchive(const Installer& installer, const std::string& archivePath);

// Silent: has the install helper install the package on the start-up volume with the system
// installer. Otherwise opens the file for the user and waits for the application to quit, which
// counts as success. False when the helper fails or refuses, or when the path cannot be passed
// to it whole.
bool OpenInstaller(const std::string& path, bool silent);

// Has the install helper run the uninstaller script with sh (silent or not). False when the
// helper fails or refuses, or when the path cannot be passed to it whole.
bool OpenUninstaller(const std::string& path, bool silent);

} // namespace UpdateManager
} // namespace Velmora
