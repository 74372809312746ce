/*
 * Splits in one pass over the line, toggling a quoted flag at each double quote: for example a "b
 * c"d gives the words a and b cd.
 */
#include "installhelper/CommandLine.h"

namespace Velmora::InstallHelper {

bool SplitCommandLine(const std::string& line, std::vector<std::string>& words)
{
    words.clear();
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (const char c : line) {
        if (c == '"') {
            quoted = !quoted;
            // A quote marks the word as started even with no text, which is how "" yields an empty
            // word at the next blank or at the end.
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted)
        return false;
    if (inWord)
        words.push_back(word);
    return true;
}

} // namespace Velmora::InstallHelper
