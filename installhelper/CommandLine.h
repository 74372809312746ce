#pragma once

#include <string>
#include <vector>

namespace Velmora::InstallHelper {

// Splits a command line into words: blanks (space, tab) separate words, and a part enclosed in
// double quotes belongs to one word with its blanks (the quotes themselves are dropped, so
// "a b"c is the word a bc and "" an empty word). There is no escape character. Returns false
// for an unterminated quote (words then unspecified).
bool SplitCommandLine(const std::string& line, std::vector<std::string>& words);

} // namespace Velmora::InstallHelper
