/*
 * Checks how PlistFile reads a property list from disk, how its string getters and
 * GetBundleVersion answer, and how ReadXmlFile reports failures. Each case builds its text with
 * Plist, VersionEntries or Repeat. The fixture's Write stores that text as Info.plist in a
 * temporary folder and returns the path, which the PlistFile constructor then reads. A file that
 * cannot be read or parsed gives an invalid PlistFile whose getters answer as they do for an
 * absent key.
 */
#include "basictools/xml_tools/CException.h"
#include "basictools/xml_tools/PlistFile.h"
#include "basictools/xml_tools/XmlTools.h"

#include "support/ScopedTemporaryFolder.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Velmora;

namespace {

// Declaration and DOCTYPE lines placed before the root element; several bad cases put a broken
// root straight after them, so parsing fails only after a well-formed prologue.
const std::string kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// Wraps entries in the plist root and one top-level dict, each tag on its own line, so the entries
// become the top-level keys.
std::string Plist(const std::string& dictBody)
{
    return kHeader + "<plist version=\"1.0\">\n<dict>\n" + dictBody + "</dict>\n</plist>\n";
}

// An empty argument leaves its key out entirely, so ("", "2.0.1") yields only the short version
// entry, and the table can tell an absent CFBundleVersion from a present one.
std::string VersionEntries(const std::string& bundleVersion, const std::string& shortVersion)
{
    std::string body;
    if (!bundleVersion.empty())
        body += "\t<key>CFBundleVersion</key>\n\t<string>" + bundleVersion + "</string>\n";
    if (!shortVersion.empty())
        body += "\t<key>CFBundleShortVersionString</key>\n\t<string>" + shortVersion + "</string>\n";
    return body;
}

std::string Repeat(const std::string& text, int times)
{
    std::string repeated;
    for (int i = 0; i < times; ++i)
        repeated += text;
    return repeated;
}

class PlistFileTest : public ::testing::Test {
protected:
    std::string Write(const std::string& content) { return m_folder.Write("Info.plist", content); }
    Velmora::Test::ScopedTemporaryFolder m_folder;
};

// Every malformed input must act like an absent key: IsValid is false, GetString returns its
// default, and GetRequiredString throws out_of_range, not invalid_argument.
TEST_F(PlistFileTest, BadFilesAreSimplyNotValid)
{
    // The explicit lengths keep embedded zero bytes; for the nul inside case, the 7 characters of
    // <plist>, the NUL and 21 more make 29. The truncated case cuts a full plist at 200
    // characters, inside its entry line, so its closing tags are lost. The decoy case hides
    // closing-tag text in attribute values, a comment, CDATA and a processing instruction, so only
    // a reader that honours those constructs sees the true depth.
    const struct {
        const char* what;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"not xml", "just some words\n"},
        {"truncated", Plist("<key>CFBundleVersion</key><string>1.2.3</string>\n").substr(0, 200)},
        {"unclosed element", kHeader + "<plist><dict><key>a</key><string>b</string>"},
        {"binary", std::string("bplist00\xd1\x01\x02_\x10\x0f\0\0\x01\xff\xfe", 20)},
        {"nul inside", std::string("<plist>\0<dict></dict></plist>", 29)},
        {"array, no dict", kHeader + "<plist version=\"1.0\"><array><string>a</string></array></plist>"},
        {"dict outside plist", kHeader + "<dict><key>a</key><string>b</string></dict>"},
        {"name case", kHeader + "<PLIST><dict></dict></PLIST>"},
        {"stray closing tag", kHeader + "</plist>"},
        // Nesting deep enough to exhaust the stack of a recursive parser.
        {"deeply nested", "<plist><dict>" + Repeat("<a>", 100000)},
        {"deeply nested behind decoys",
         "<plist><dict>" + Repeat("<a x='/>' y=\"</a>\"><!-- </a> --><![CDATA[</a>]]><?pi </a>?>", 50000)},
        {"entity garbage", "<plist><dict><key>&#xFFFFFFFFFF;</key></dict></plist>"},
    };
    for (const auto& c : cases) {
        const PlistFile plist(Write(c.content));
        EXPECT_FALSE(plist.IsValid()) << c.what;
        EXPECT_EQ("dflt", plist.GetString("a", "dflt")) << c.what;
        EXPECT_THROW(plist.GetRequiredString("a"), std::out_of_range) << c.what;
    }
    // A missing file and a folder path must also read as invalid without throwing.
    EXPECT_FALSE(PlistFile(m_folder.File("missing.plist")).IsValid());
    EXPECT_FALSE(PlistFile(m_folder.Path().string()).IsValid());
}

// Each variant (no prologue, DOCTYPE, comments and processing instructions around the root, a
// UTF-8 byte order mark, CRLF line ends) must decode &amp; so that k reads v & w.
TEST_F(PlistFileTest, DeclarationDoctypeCommentsAndBomReadAsWell)
{
    const std::string body = "<plist><dict><key>k</key><string>v &amp; w</string></dict></plist>";
    const std::string variants[] = {
        body,
        kHeader + body,
        kHeader + "<!-- a comment -->\n<?pi stuff?>\n" + body + "\n<!-- trailing -->\n",
        "\xEF\xBB\xBF" + kHeader + body,
        "<plist>\r\n<dict>\r\n<key>k</key>\r\n<string>v &amp; w</string>\r\n</dict>\r\n</plist>\r\n",
    };
    // A hundred nested dicts as the value of n are accepted, unlike the hundred thousand open
    // elements of the bad cases, and must not disturb the lookup of k.
    const std::string nested = "<plist><dict><key>k</key><string>v &amp; w</string><key>n</key>" +
                               Repeat("<dict>", 100) + Repeat("</dict>", 100) + "</dict></plist>";
    for (const auto& content : {variants[0], variants[1], variants[2], variants[3], variants[4], nested}) {
        const PlistFile plist(Write(content));
        ASSERT_TRUE(plist.IsValid()) << content;
        EXPECT_EQ("v & w", plist.GetString("k", "")) << content;
    }
}

// GetString answers only for a string element that directly follows a top-level key. Integer,
// boolean and dict values, a key nested in a dict, a key with no value, a key in other case and a
// missing key all give the default.
TEST_F(PlistFileTest, GettersFindTopLevelStringValuesOnly)
{
    const PlistFile plist(Write(Plist("<key>Name</key> <string> spaced  </string>\n"
                                      "<key>Count</key><integer>3</integer>\n"
                                      "<key>Flag</key><true/>\n"
                                      "<key>Nested</key><dict><key>Inner</key><string>x</string></dict>\n"
                                      "<key>Empty</key><string/>\n"
                                      "<key>Name</key><string>second</string>\n"
                                      "<key>Last</key>\n")));
    ASSERT_TRUE(plist.IsValid());
    // Spaces inside the value are kept, and of the two Name entries the first wins.
    EXPECT_EQ(" spaced  ", plist.GetString("Name", "d"));
    EXPECT_EQ("", plist.GetString("Empty", "d"));
    for (const char* key : {"Count", "Flag", "Nested", "Inner", "Last", "name", "Missing"})
        EXPECT_EQ("d", plist.GetString(key, "d")) << key;

    EXPECT_EQ(" spaced  ", plist.GetRequiredString("Name"));
    // A top-level key whose value is not a string throws invalid_argument with "<key> is not a
    // string". A key absent at top level, or with no value, throws out_of_range with "<key> not
    // found".
    const struct {
        const char* key;
        bool notFound;
    } required[] = {{"Count", false}, {"Flag", false}, {"Nested", false}, {"Inner", true}, {"Last", true}, {"Missing", true}};
    for (const auto& r : required) {
        try {
            plist.GetRequiredString(r.key);
            ADD_FAILURE() << r.key;
        } catch (const std::out_of_range& e) {
            EXPECT_TRUE(r.notFound) << r.key;
            EXPECT_EQ(std::string(r.key) + " not found", e.what());
        } catch (const std::invalid_argument& e) {
            EXPECT_FALSE(r.notFound) << r.key;
            EXPECT_EQ(std::string(r.key) + " is not a string", e.what());
        }
    }
}

TEST_F(PlistFileTest, BundleVersionIsNormalised)
{
    const struct {
        const char* bundleVersion;
        const char* shortVersion;
        const char* expected;
    } cases[] = {
        {"1.2.3", "", "1.2.3"},
        {"1.2.3.4", "", "1.2.3.4"},
        {"1.2.3.4.5", "", "1.2.3.4"},
        {"1.2.3.x", "", "1.2.3"},
        {"1.2", "2.0.1", ""},
        {"", "2.0.1", "2.0.1"},
        {"01.02.003", "", "1.2.3"},
        {"1..2.3", "", "1.2.3"},
        {".1.2.3.", "", "1.2.3"},
        {"1.2.3b", "", "1.2.3"},
        {" 1. 2.3", "", "1.2.3"},
        {"1.x.3", "9.9.9", ""},
        {"-1.2.3", "", ""},
        {"+1.2.3", "", ""},
        {"18446744073709551615.0.0", "", "18446744073709551615.0.0"},
        {"18446744073709551616.0.0", "", ""},
        {"1.2.3.99999999999999999999", "", "1.2.3"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const PlistFile plist(Write(Plist(VersionEntries(c.bundleVersion, c.shortVersion))));
        EXPECT_EQ(c.expected, GetBundleVersion(plist)) << c.bundleVersion << " / " << c.shortVersion;
    }

    // A CFBundleVersion held in an integer element counts as absent, so 2.0.1 is used.
    const PlistFile integerVersion(Write(Plist("<key>CFBundleVersion</key><integer>5</integer>\n" +
                                               VersionEntries("", "2.0.1"))));
    EXPECT_EQ("2.0.1", GetBundleVersion(integerVersion));
    EXPECT_EQ("", GetBundleVersion(PlistFile(m_folder.File("missing.plist"))));
}

// ReadXmlFile returns false for a missing or empty file but throws CException for text that does
// not parse. The message names the path, quotes the parser's message and ends with an excerpt from
// the failure point in parentheses.
TEST_F(PlistFileTest, ReadXmlFileReportsParseErrorsWithPlaceAndExcerpt)
{
    std::string content;
    rapidxml::xml_document<char> document;
    EXPECT_FALSE(ReadXmlFile(m_folder.File("missing.xml"), document, content));
    EXPECT_FALSE(ReadXmlFile(Write(""), document, content));

    const std::string path = Write("<plist>\n<dict>\n<key a=b>x</key>\n</dict>\n</plist>\n");
    content.clear();
    try {
        ReadXmlFile(path, document, content);
        FAIL() << "no exception";
    } catch (const CException& e) {
        const std::string text = e.what();
        const std::string expected = "Failed to parse file: " + path + "\nwith message: \"";
        EXPECT_EQ(expected, text.substr(0, expected.size())) << text;
        // The unquoted attribute value a=b is where parsing stops, so the excerpt begins at b>.
        EXPECT_NE(std::string::npos, text.find("with message: \"expected ' or \"\"\nat location: b>(")) << text;
        EXPECT_EQ(')', text.back()) << text;
    }

    content.clear();
    rapidxml::xml_document<char> good;
    ASSERT_TRUE(ReadXmlFile(Write("<a>\r\n<b>x</b>\n</a>"), good, content));
    // Lines are joined without their newlines; a carriage return stays.
    EXPECT_EQ(16u, content.size());
    EXPECT_EQ('\r', content[3]);
    EXPECT_STREQ("x", good.first_node("a")->first_node("b")->value());
}

} // namespace
