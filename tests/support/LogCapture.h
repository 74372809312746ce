#pragma once

#include <memory>
#include <streambuf>
#include <string>
#include <vector>

namespace Velmora::Test {

// One call of the logger as it was written.
struct LogEntry {
    std::string category;
    int level = -1;
    std::string message; // may span several lines (named values, response headers)
};

// Captures log lines for a test: makes a fresh logger whose output is open, lowers the
// thresholds of the given categories to "debug", and sends standard output into memory. The
// destructor gives standard output back and destroys the logger.
// Create and destroy it while no other thread logs; reading what was captured is safe at any
// time, also while other threads log.
class LogCapture final {
public:
    explicit LogCapture(const std::vector<std::string>& debugCategories = {});
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written to standard output since construction (or Clear()).
    std::string Text() const;
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
    void Clear();

    // The captured lines taken apart, in order.
    std::vector<LogEntry> Entries() const;
    // Messages of one category (every level, or only level when it is 0 or more), in order.
    std::vector<std::string> Messages(const std::string& category, int level = -1) const;
    // Number of entries whose message contains text.
    std::size_t Count(const std::string& text) const;

private:
    class Buffer;
    std::unique_ptr<Buffer> m_captured;
    std::streambuf* m_previous = nullptr;
};

} // namespace Velmora::Test
