/*
 * Checks the MessageFrame wire format: a four-byte big-endian body length, then a body made of a
 * kind byte, a four-byte id, a two-byte entry count and typed entries. Each entry is a type byte,
 * a two-byte key length, the key, a four-byte value length and the value. The helpers build these
 * bytes by hand, so tests can compare Encode's output and feed DecodeBody layouts Encode would
 * never produce. SocketPair writes raw bytes into a connected socket so that Read can be tried on
 * clean, truncated, malformed and oversized streams.
 */
#include "platform/MessageFrame.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

using namespace Velmora::Platform;

namespace {

// Most significant byte first: U32(0x01020304) gives the bytes 01 02 03 04.
std::string U32(std::uint32_t value)
{
    return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

std::string U16(std::uint16_t value)
{
    return {char(value >> 8), char(value)};
}

// One entry as DecodeBody reads it; Entry('\2', "message", "ok") is 1 + 2 + 7 + 4 + 2 = 16 bytes.
std::string Entry(char type, const std::string& key, const std::string& value)
{
    return std::string(1, type) + U16(std::uint16_t(key.size())) + key + U32(std::uint32_t(value.size())) + value;
}

// A connected pair of stream sockets; the test writes raw bytes into one end.
class SocketPair {
public:
    // SOCK_CLOEXEC keeps both ends from being inherited by child processes.
    SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds)); }
    ~SocketPair()
    {
        for (int fd : m_fds) {
            if (fd >= 0)
                close(fd);
        }
    }
    int Reader() const { return m_fds[0]; }
    // A failing ASSERT here only returns from Write, so the calling test keeps running and fails
    // later on what Read returns.
    void Write(const std::string& bytes) { ASSERT_TRUE(MessageFrame::WriteBytes(m_fds[1], bytes)); }
    // Closing the writer lets Read see end of stream instead of blocking; -1 keeps the destructor
    // from closing it again.
    void CloseWriter()
    {
        close(m_fds[1]);
        m_fds[1] = -1;
    }

private:
    int m_fds[2] = {-1, -1};
};

// The id 0x01020304 has a distinct value in each byte, so a byte-order mix-up shows; the data
// value holds NUL and 0xff, so it must be carried by length, not up to a terminator.
TEST(MessageFrame, RoundTripKeepsKindIdAndTypedEntriesByLength)
{
    MessageFrame frame;
    frame.kind = MessageFrame::kRequest;
    frame.id = 0x01020304;
    frame.message.SetString("source", "updater");
    frame.message.SetData("message", std::string("run \0x\xff", 7));

    const std::string bytes = frame.Encode();
    // The prefix counts only the body, not its own four bytes.
    ASSERT_EQ(U32(std::uint32_t(bytes.size() - 4)), bytes.substr(0, 4));
    MessageFrame decoded;
    ASSERT_TRUE(MessageFrame::DecodeBody(bytes.data() + 4, bytes.size() - 4, decoded));
    EXPECT_EQ(MessageFrame::kRequest, decoded.kind);
    EXPECT_EQ(0x01020304u, decoded.id);
    EXPECT_EQ(frame.message, decoded.message);
    std::string data;
    ASSERT_TRUE(decoded.message.GetData("message", data));
    EXPECT_EQ(7u, data.size());
    std::string text;
    EXPECT_FALSE(decoded.message.GetString("message", text)) << "a data entry is not a string";
}

TEST(MessageFrame, TheDocumentedLayoutDecodes)
{
    // Kind 2 is a reply, id 9, two entries: type 1 holds a string, type 2 holds data.
    const std::string body = std::string(1, '\2') + U32(9) + U16(2) + Entry('\1', "source", "helper") + Entry('\2', "message", "ok");
    MessageFrame frame;
    ASSERT_TRUE(MessageFrame::DecodeBody(body.data(), body.size(), frame));
    EXPECT_EQ(MessageFrame::kReply, frame.kind);
    EXPECT_EQ(9u, frame.id);
    std::string value;
    EXPECT_TRUE(frame.message.GetData("message", value));
    EXPECT_EQ("ok", value);
    EXPECT_TRUE(frame.message.GetString("source", value));
    EXPECT_EQ("helper", value);
}

// Each body breaks one rule: too few bytes for the count, kind 3, an id on kind 0 or none on kind
// 1, counts or lengths not matching the bytes, trailing bytes, empty, repeated or NUL-bearing
// keys, NUL in a string, or entry type 7.
TEST(MessageFrame, MalformedBodiesAreRefused)
{
    // A request head with id 1 that the entry cases build on.
    const std::string head = std::string(1, '\1') + U32(1);
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"too short", std::string(1, '\0') + U32(0)},
        {"unknown kind", std::string(1, '\3') + U32(1) + U16(0)},
        {"message with an id", std::string(1, '\0') + U32(5) + U16(0)},
        {"request without id", std::string(1, '\1') + U32(0) + U16(0)},
        {"more entries announced than present", head + U16(2) + Entry('\2', "message", "x")},
        {"value running past the body", head + U16(1) + std::string(1, '\2') + U16(1) + "m" + U32(100) + "short"},
        {"bytes after the last entry", head + U16(0) + "junk"},
        {"empty key", head + U16(1) + Entry('\2', "", "x")},
        {"repeated key", head + U16(2) + Entry('\2', "message", "a") + Entry('\2', "message", "b")},
        {"NUL inside a string", head + U16(1) + Entry('\1', "source", std::string("a\0b", 3))},
        {"NUL inside a key", head + U16(1) + Entry('\2', std::string("m\0", 2), "x")},
        {"unknown entry type", head + U16(1) + Entry('\7', "message", "x")},
    };
    for (const auto& entry : cases) {
        MessageFrame frame;
        EXPECT_FALSE(MessageFrame::DecodeBody(entry.body.data(), entry.body.size(), frame)) << entry.name;
    }
}

TEST(MessageFrame, EncodingRefusesWhatCannotBeDecoded)
{
    MessageFrame tooLarge;
    // The value alone is kMaxBodySize bytes, so adding the kind, id, count and entry header pushes
    // the body past the limit.
    tooLarge.message.SetData("message", std::string(MessageFrame::kMaxBodySize, 'x'));
    EXPECT_THROW(tooLarge.Encode(), std::length_error);

    MessageFrame nulInString;
    nulInString.message.SetString("source", std::string("a\0b", 3));
    EXPECT_THROW(nulInString.Encode(), std::length_error);

    MessageFrame requestWithoutId;
    requestWithoutId.kind = MessageFrame::kRequest;
    // Encode refuses a request with the default id, matching DecodeBody's refusal of a request
    // without an id.
    EXPECT_THROW(requestWithoutId.Encode(), std::length_error);
}

TEST(MessageFrame, ReadTellsFramesFromBrokenStreams)
{
    MessageFrame good;
    good.message.SetData("message", "hello");
    const std::string bytes = good.Encode();

    {
        SocketPair pair;
        // Two frames back to back, then end of stream: Read must stop exactly at each frame
        // boundary and report kClosed for the clean end.
        pair.Write(bytes + bytes);
        pair.CloseWriter();
        MessageFrame frame;
        EXPECT_EQ(MessageFrame::eReadResult::kFrame, MessageFrame::Read(pair.Reader(), frame));
        EXPECT_EQ(good.message, frame.message);
        EXPECT_EQ(MessageFrame::eReadResult::kFrame, MessageFrame::Read(pair.Reader(), frame));
        EXPECT_EQ(MessageFrame::eReadResult::kClosed, MessageFrame::Read(pair.Reader(), frame));
    }
    const struct {
        const char* name;
        std::string bytes;
        MessageFrame::eReadResult expected;
    } cases[] = {
        {"stream ends inside the length", bytes.substr(0, 2), MessageFrame::eReadResult::kTruncated},
        {"stream ends inside the body", bytes.substr(0, bytes.size() - 1), MessageFrame::eReadResult::kTruncated},
        {"length below the smallest body", U32(3) + "abc", MessageFrame::eReadResult::kMalformed},
        {"malformed body", U32(7) + std::string(1, '\x09') + U32(0) + U16(0), MessageFrame::eReadResult::kMalformed},
    };
    for (const auto& entry : cases) {
        SocketPair pair;
        pair.Write(entry.bytes);
        pair.CloseWriter();
        MessageFrame frame;
        EXPECT_EQ(entry.expected, MessageFrame::Read(pair.Reader(), frame)) << entry.name;
    }
}

TEST(MessageFrame, AnOversizedLengthIsRefusedWithoutWaitingForItsBody)
{
    SocketPair pair;
    // Only the length arrives and the writer stays open: a reader that tried to read the body
    // would block forever.
    pair.Write(U32(MessageFrame::kMaxBodySize + 1));
    MessageFrame frame;
    // Read judges the length before it reads any body, so it returns instead of waiting for bytes
    // that never come.
    EXPECT_EQ(MessageFrame::eReadResult::kOversized, MessageFrame::Read(pair.Reader(), frame));

    SocketPair largest;
    std::string body = std::string(1, '\0') + U32(0) + U16(1);
    // Fills the body to exactly kMaxBodySize: 7 head bytes, a 14-byte entry header (type, key
    // length, "message", value length), then the value.
    const std::size_t room = MessageFrame::kMaxBodySize - body.size() - (1 + 2 + 7 + 4);
    body += Entry('\2', "message", std::string(room, 'x'));
    ASSERT_EQ(MessageFrame::kMaxBodySize, body.size());
    // Written from another thread because a body this large may not fit in the socket buffer until
    // Read drains it.
    std::thread writer([&] { largest.Write(U32(std::uint32_t(body.size())) + body); });
    EXPECT_EQ(MessageFrame::eReadResult::kFrame, MessageFrame::Read(largest.Reader(), frame)) << "the limit itself is allowed";
    writer.join();
}

} // namespace
