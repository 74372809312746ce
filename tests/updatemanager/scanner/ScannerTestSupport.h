#pragma once

#include "tests/support/LogCapture.h"
#include "tests/support/ScopedTemporaryFolder.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ScannerTest {

// The shared scoped temporary folder, with helpers that create sub-folders and bundles.
class TempFolder {
public:
    std::string Path() const { return m_folder.Path().string(); }
    std::string Path(const std::string& relative) const { return m_folder.File(relative); }

    // Writes `content` at `relative`, creating its folders; returns the full path.
    std::string Write(const std::string& relative, const std::string& content) const
    {
        boost::filesystem::create_directories(boost::filesystem::path(Path(relative)).parent_path());
        return m_folder.Write(relative, content);
    }

    // A bundle folder with Contents/Info.plist holding the given dict entries.
    std::string WriteBundle(const std::string& relative, const std::string& dictEntries) const
    {
        Write(relative + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n<dict>\n"
              "\t<key>CFBundleName</key>\n\t<string>Sample</string>\n" +
                  dictEntries + "</dict>\n</plist>\n");
        return Path(relative);
    }

    std::string WriteBundleVersion(const std::string& relative, const std::string& version) const
    {
        return WriteBundle(relative, "\t<key>CFBundleVersion</key>\n\t<string>" + version + "</string>\n");
    }

private:
    Velmora::Test::ScopedTemporaryFolder m_folder;
};

// Sets an environment variable (or unsets it with nullopt) for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : m_name(name)
    {
        if (const char* previous = std::getenv(name))
            m_previous = previous;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_previous)
            setenv(m_name.c_str(), m_previous->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

// The shared log capture, with its lines split into category, level name and message.
class LogCapture {
public:
    struct Line {
        std::string category;
        std::string level;
        std::string message;
    };

    explicit LogCapture(const std::vector<std::string>& categories = {"update_manager", "timing"})
        : m_capture(categories)
    {
    }

    // Every line written so far, split into category, level name and message.
    std::vector<Line> Lines() const
    {
        std::vector<Line> lines;
        std::istringstream in(m_capture.Text());
        for (std::string text; std::getline(in, text);) {
            std::vector<std::string> fields;
            std::string::size_type start = 0;
            for (int i = 0; i < 4; ++i) {
                const auto bar = text.find(" | ", start);
                if (bar == std::string::npos)
                    break;
                fields.push_back(text.substr(start, bar - start));
                start = bar + 3;
            }
            if (fields.size() != 4)
                continue;
            lines.push_back({Trim(fields[2]), Trim(fields[3]), text.substr(start)});
        }
        return lines;
    }

    // Messages of one category, in order.
    std::vector<std::string> Messages(const std::string& category = "update_manager") const
    {
        std::vector<std::string> messages;
        for (const auto& line : Lines())
            if (line.category == category)
                messages.push_back(line.message);
        return messages;
    }

    // "level: message" for one category, in order.
    std::vector<std::string> LeveledMessages(const std::string& category = "update_manager") const
    {
        std::vector<std::string> messages;
        for (const auto& line : Lines())
            if (line.category == category)
                messages.push_back(line.level + ": " + line.message);
        return messages;
    }

    void Clear() { m_capture.Clear(); }

private:
    static std::string Trim(const std::string& text)
    {
        const auto end = text.find_last_not_of(' ');
        return end == std::string::npos ? std::string() : text.substr(0, end + 1);
    }

    Velmora::Test::LogCapture m_capture;
};

} // namespace ScannerTest
