/*
 * Implements the logger: per-category thresholds, line formatting and loading of a "log.conf"
 * file. LoadConfiguration resets the thresholds, parses the file into thresholds and output
 * settings, resolves the output path and redirects standard output into the opened file. Log
 * checks ThresholdLocked and hands accepted text to WriteLocked while holding the mutex. The
 * destructor gives standard output back its earlier buffer before the file stream closes.
 */
#include "basictools/logger/CLog.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <vector>

namespace Velmora {

CLog::CLog()
{
    // Resets standard output's error flags; while any is set, every later write to it is ignored.
    std::cout.clear();
    m_startTime = std::chrono::system_clock::now();
}

CLog::~CLog()
{
    if (m_previousStdoutBuffer) {
        std::cout.flush();
        std::cout.rdbuf(m_previousStdoutBuffer);
    }
    m_outputStream.close();
}

const char* CLog::LevelName(int level)
{
    static const char* const names[] = {"debug", "info", "notice", "warning", "error", "except", "assert"};
    return level >= 0 && level <= 6 ? names[level] : "";
}

int CLog::GetCategoryLevel(const std::string& category)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return ThresholdLocked(category.c_str());
}

void CLog::SetCategoryLevel(const std::string& category, int level)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_categoryLevels[category] = level;
}

int CLog::ThresholdLocked(const char* category)
{
    auto found = m_categoryLevels.find(category);
    if (found != m_categoryLevels.end())
        return found->second;
    // An unknown category is stored with kWarning, so later lookups find it and only
    // SetCategoryLevel or a configuration can change it.
    return m_categoryLevels.emplace(category, kWarning).first->second;
}

void CLog::WriteLocked(const char* category, int level, const std::string& message)
{
    using namespace std::chrono;
    // Milliseconds since the logger was created, taken as whole microseconds divided by 1000, so
    // 2999 µs shows as 2.
    const auto elapsedMs = duration_cast<microseconds>(system_clock::now() - m_startTime).count() / 1000;

    std::ostringstream line;
    line << std::left << "[LOG] " << std::setw(6) << elapsedMs
         << " | " << std::setw(5) << reinterpret_cast<const void*>(pthread_self())
         << " | " << std::setw(15) << category
         << " | " << std::setw(6) << LevelName(level)
         << " | " << message << '\n';

    // The line is formatted even when no file is open, and is then dropped. While a file is open,
    // standard output already points into it.
    if (!m_outputStream.is_open())
        return;
    const std::string text = line.str();
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
}

namespace {

constexpr std::size_t kMaxConfLineLength = 255;

// Reads one line, without its carriage returns and newline, keeping at most
// kMaxConfLineLength characters; tooLong tells that more were dropped. The rest of an overlong
// line is consumed, so every line (and the file) ends whatever its content.
bool ReadConfLine(std::istream& in, std::string& line, bool& tooLong)
{
    line.clear();
    tooLong = false;
    std::streambuf* buffer = in.rdbuf();
    bool readAny = false;
    // Characters are read straight from the stream buffer. A final line with no newline still
    // counts as a line when it has at least one character.
    for (int c = buffer->sbumpc(); c != std::char_traits<char>::eof(); c = buffer->sbumpc()) {
        readAny = true;
        if (c == '\n')
            return true;
        if (c == '\r')
            continue;
        // For a 300-character line, 255 characters are kept and tooLong is set. The other 45 are
        // read and dropped, so the next call starts on the next line.
        if (line.size() < kMaxConfLineLength)
            line.push_back(static_cast<char>(c));
        else
            tooLong = true;
    }
    return readAny;
}

std::vector<std::string> SplitAtBlanks(const std::string& line)
{
    std::vector<std::string> tokens;
    std::size_t at = 0;
    while (true) {
        // Runs of blanks and tabs count as one separator, and leading or trailing runs give no
        // empty token: " a\tb " gives "a" and "b".
        at = line.find_first_not_of(" \t", at);
        if (at == std::string::npos)
            return tokens;
        const std::size_t end = line.find_first_of(" \t", at);
        tokens.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            return tokens;
        at = end;
    }
}

// A decimal integer as C's conversion reads it; text that is not a number counts as 0.
long NumberOrZero(const std::string& text)
{
    return std::strtol(text.c_str(), nullptr, 10);
}

} // namespace

std::string CLog::TimeStampSuffix(std::chrono::system_clock::time_point moment)
{
    const std::time_t time = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    localtime_r(&time, &local);
    char text[64] = {};
    if (!asctime_r(&local, text))
        return {};
    std::string stamp = text;
    for (char& c : stamp) {
        if (c == ' ')
            c = '_';
        else if (c == ':')
            c = '-';
    }
    stamp.erase(std::remove(stamp.begin(), stamp.end(), '\n'), stamp.end());
    // "Thu_Dec_14_13-21-05_2023": the year, then "_Dec_14_13-21-05".
    const std::size_t lastBlank = stamp.rfind('_');
    const std::size_t firstBlank = stamp.find('_');
    // Trace for "Thu_Dec_14_13-21-05_2023" (24 characters): the last "_" comes before "2023" and
    // the first is at index 3. The middle slice is the 16 characters from index 3, ending before
    // "_2023". This check keeps that length from going negative.
    if (lastBlank == std::string::npos || stamp.size() < 5 || firstBlank > stamp.size() - 5)
        return {};
    return "_" + stamp.substr(lastBlank + 1) + stamp.substr(firstBlank, stamp.size() - 5 - firstBlank);
}

void CLog::ParseConfiguration(std::istream& in, bool verbose)
{
    long debugAll = 0;
    std::string line;
    bool tooLong = false;
    // Lines are applied in order, so a DebugAllFlag affects only the categories listed after it.
    while (ReadConfLine(in, line, tooLong)) {
        if (tooLong) {
            std::cout << "## WARNING : this line is ignored as not well-formed " << line << std::endl;
            continue;
        }
        // Only "//" in the first two columns marks a comment. An indented "//" line is split like
        // any other line.
        if (line.find_first_not_of(" \t") == std::string::npos || line.compare(0, 2, "//") == 0)
            continue;
        const std::vector<std::string> tokens = SplitAtBlanks(line);
        if (tokens.size() != 2) {
            std::cout << "## WARNING : this line is ignored as not well-formed " << line << std::endl;
            continue;
        }
        const std::string& key = tokens[0];
        const std::string& value = tokens[1];
        if (key == "OutputFile") {
            std::cout << "## OutputFile : " << value << std::endl;
            m_outputFile = value;
        } else if (key == "ExtendedFilename") {
            std::cout << "## ExtendedFilename : " << value << std::endl;
            // Values go through strtol, so "1" and "2x" turn the suffix on, while "0", "no" or a
            // negative number turn it off.
            m_extendedFilename = NumberOrZero(value) > 0;
        } else if (key == "DebugAllFlag") {
            std::cout << "## DebugAllFlag : " << value << std::endl;
            debugAll = NumberOrZero(value);
        } else {
            if (verbose)
                std::cout << "## Category : " << std::setw(12) << key << " level : " << value << std::endl;
            int level = 0;
            // With a positive DebugAllFlag, each later category gets level 0. Otherwise the value
            // is matched from "assert" down to "debug", and an unknown name falls back to kError.
            if (debugAll <= 0) {
                level = kAssert;
                while (level >= kDebug && value != LevelName(level))
                    --level;
                if (level < kDebug) {
                    level = kError;
                    std::cout << "Log level " << value << " not existing." << '\n';
                }
            }
            m_categoryLevels[key] = level;
        }
    }
}

void CLog::LoadConfiguration(const std::string& confPath, const std::string& outputFileOverride, bool verbose)
{
    // Only the thresholds are reset. The output file and the extended-filename flag keep their
    // earlier values unless the file sets them.
    m_categoryLevels.clear();
    if (confPath.empty()) {
        std::cout << "#### Log conf file empty." << std::endl;
    } else {
        std::cout << std::left;
        if (verbose)
            std::cout << "## Config File : " << confPath << std::endl;
        std::ifstream conf(confPath);
        if (!conf.is_open()) {
            std::cout << "Conf file " << confPath << " not found." << std::endl;
        } else {
            if (verbose) {
                std::cout << "###################### " << std::endl;
                std::cout << "## Log Conf parsing ## " << std::endl;
                std::cout << "###################### " << std::endl;
            }
            ParseConfiguration(conf, verbose);
            if (verbose)
                std::cout << "###################### " << std::endl;
        }
    }

    if (!outputFileOverride.empty())
        m_outputFile = outputFileOverride;
    if (!m_outputFile.empty()) {
        // A bare file name goes to the home desktop folder: "trace.log" with HOME "/home/u"
        // becomes "/home/u/Desktop//trace.log". Without HOME the literal "~" stays in the path.
        if (m_outputFile.find_first_of("/\\") == std::string::npos) {
            std::string desktop = "~/Desktop/";
            if (const char* home = std::getenv("HOME"))
                desktop.replace(0, 1, home);
            m_outputFile = desktop + "/" + m_outputFile;
        }
        // The suffix goes after the whole name, extension included, so "trace.log" receives it
        // after ".log".
        if (m_extendedFilename)
            m_outputFile += TimeStampSuffix(m_startTime);
    }
    if (verbose)
        std::cout << "## Final Output File : " << m_outputFile << std::endl;

    // An already open stream stays on its earlier file (open only sets its error state).
    m_outputStream.open(m_outputFile, std::ios::out | std::ios::trunc);
    // If the path is empty or cannot be opened, nothing is redirected and WriteLocked drops every
    // later line.
    if (m_outputStream.is_open()) {
        std::streambuf* previous = std::cout.rdbuf(m_outputStream.rdbuf());
        // Only the buffer replaced by the first redirection is kept, so the destructor restores
        // the original standard output even after several loads.
        if (!m_previousStdoutBuffer)
            m_previousStdoutBuffer = previous;
        std::cout.clear();
        std::cout << "#### Stdout redirected to file " << m_outputFile << std::endl;
    } else if (verbose) {
        std::cout << "#### Output file not open (" << m_outputFile << ")" << std::endl;
    }
}

} // namespace Velmora
