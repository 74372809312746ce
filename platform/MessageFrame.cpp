/*
 * Defines the byte format that the Linux socket channel sends. A frame is a big-endian length
 * prefix of kLengthSize bytes, followed by a body. The body holds a kind byte, a 32-bit id and a
 * 16-bit entry count. Each entry then carries a type byte, a 16-bit key length, the key, a 32-bit
 * value length and the value. Encode builds a frame and throws on anything DecodeBody would
 * reject. Read pulls one frame from a socket, checks the length before allocating, and hands the
 * body to DecodeBody. WriteBytes sends every byte of an encoded frame.
 */
#include "platform/MessageFrame.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

// The socket stand-in is used on Linux only; elsewhere the flag may be missing.
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace Velmora::Platform {
namespace {

// Integers are written most significant byte first: PutU16(0x0102) appends 0x01 then 0x02.
void PutU8(std::string& out, std::uint8_t value)
{
    out.push_back(static_cast<char>(value));
}

void PutU16(std::string& out, std::uint16_t value)
{
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

void PutU32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(value >> shift));
}

// Bounds-checked reader over a body.
class Cursor {
public:
    // m_left counts the unread bytes; every read goes through Take, which fails without moving
    // when too few remain.
    Cursor(const char* data, std::size_t size) : m_data(reinterpret_cast<const unsigned char*>(data)), m_left(size) {}

    // The comma expression stores the byte and then yields true.
    bool U8(std::uint8_t& value) { return Take(1) && (value = m_at[0], true); }
    bool U16(std::uint16_t& value) { return Take(2) && (value = static_cast<std::uint16_t>(m_at[0] << 8 | m_at[1]), true); }
    bool U32(std::uint32_t& value)
    {
        if (!Take(4))
            return false;
        value = std::uint32_t(m_at[0]) << 24 | std::uint32_t(m_at[1]) << 16 | std::uint32_t(m_at[2]) << 8 | m_at[3];
        return true;
    }
    // Because Take checks first, a declared length larger than what is left fails before any copy
    // is made.
    bool Bytes(std::size_t count, std::string& value)
    {
        if (!Take(count))
            return false;
        value.assign(reinterpret_cast<const char*>(m_at), count);
        return true;
    }
    bool AtEnd() const { return m_left == 0; }

private:
    // m_at marks the start of the bytes just taken, which the caller then reads.
    bool Take(std::size_t count)
    {
        if (count > m_left)
            return false;
        m_at = m_data;
        m_data += count;
        m_left -= count;
        return true;
    }

    const unsigned char* m_data;
    const unsigned char* m_at = nullptr;
    std::size_t m_left;
};

bool ValidId(MessageFrame::eKind kind, std::uint32_t id)
{
    // Plain messages must carry id 0; requests and replies must carry a nonzero id.
    return kind == MessageFrame::kMessage ? id == 0 : id != 0;
}

// Reads exactly size bytes; returns the count read before the stream ended, or -1 on error.
long ReadFully(int fd, char* buffer, std::size_t size)
{
    // Stops early on end of stream, so a result of 0 means the peer closed cleanly and a short
    // count means a partial read.
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = recv(fd, buffer + done, size - done, 0);
        if (got == 0)
            break;
        if (got < 0) {
            // A signal interruption is retried rather than treated as an error.
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<long>(done);
}

} // namespace

std::string MessageFrame::Encode() const
{
    // The entry count must fit the 16-bit field, so more than 0xFFFF entries throws length_error.
    if (!ValidId(kind, id) || message.Entries().size() > 0xFFFF)
        throw std::length_error("message frame: invalid id or too many entries");
    // Zero bytes reserve room for the length prefix, which is filled in once the body size is
    // known.
    std::string out(kLengthSize, '\0');
    PutU8(out, kind);
    PutU32(out, id);
    PutU16(out, static_cast<std::uint16_t>(message.Entries().size()));
    for (const auto& [key, entry] : message.Entries()) {
        // Keys follow the same rules DecodeBody enforces: not empty, at most kMaxKeySize bytes, no
        // NUL.
        if (key.empty() || key.size() > kMaxKeySize || key.find('\0') != std::string::npos)
            throw std::length_error("message frame: invalid key");
        if (entry.type == Message::eType::kString && entry.value.find('\0') != std::string::npos)
            throw std::length_error("message frame: NUL inside a string entry");
        // An oversized value is rejected before it is appended.
        if (entry.value.size() > kMaxBodySize)
            throw std::length_error("message frame: entry too large");
        PutU8(out, static_cast<std::uint8_t>(entry.type));
        PutU16(out, static_cast<std::uint16_t>(key.size()));
        out += key;
        PutU32(out, static_cast<std::uint32_t>(entry.value.size()));
        out += entry.value;
        // The body total is checked after each entry, so the throw comes as soon as the body
        // passes kMaxBodySize.
        if (out.size() - kLengthSize > kMaxBodySize)
            throw std::length_error("message frame: body too large");
    }
    // The length excludes the prefix itself: an empty message has a 7-byte body (kind 1, id 4,
    // count 2), so the prefix holds 7.
    const std::uint32_t length = static_cast<std::uint32_t>(out.size() - kLengthSize);
    for (std::size_t i = 0; i < kLengthSize; ++i)
        out[i] = static_cast<char>(length >> (24 - 8 * i));
    return out;
}

bool MessageFrame::DecodeBody(const char* data, std::size_t size, MessageFrame& frame)
{
    // Size bounds are checked before any field is parsed.
    if (size < kMinBodySize || size > kMaxBodySize)
        return false;
    Cursor cursor(data, size);
    std::uint8_t kind = 0;
    std::uint16_t count = 0;
    // Resetting the frame first means a failed decode leaves only what was parsed before the
    // failure.
    frame = MessageFrame();
    // Kind bytes above kReply are rejected.
    if (!cursor.U8(kind) || kind > kReply || !cursor.U32(frame.id) || !cursor.U16(count))
        return false;
    frame.kind = static_cast<eKind>(kind);
    if (!ValidId(frame.kind, frame.id))
        return false;
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint8_t type = 0;
        std::uint16_t keySize = 0;
        std::uint32_t valueSize = 0;
        std::string key;
        std::string value;
        // Zero-length or overlong keys fail here, as do lengths that run past the body.
        if (!cursor.U8(type) || !cursor.U16(keySize) || keySize == 0 || keySize > kMaxKeySize
            || !cursor.Bytes(keySize, key) || !cursor.U32(valueSize) || !cursor.Bytes(valueSize, value))
            return false;
        // A NUL inside a key, or a key that appeared earlier in the frame, makes the whole frame
        // malformed instead of overwriting.
        if (key.find('\0') != std::string::npos || frame.message.Entries().count(key))
            return false;
        if (type == static_cast<std::uint8_t>(Message::eType::kString)) {
            if (value.find('\0') != std::string::npos)
                return false;
            frame.message.SetString(key, value);
        } else if (type == static_cast<std::uint8_t>(Message::eType::kData)) {
            frame.message.SetData(key, value);
        } else {
            // An unknown type byte rejects the frame.
            return false;
        }
    }
    // Bytes left over after the declared entries also make the frame malformed.
    return cursor.AtEnd();
}

MessageFrame::eReadResult MessageFrame::Read(int fd, MessageFrame& frame)
{
    char lengthBytes[kLengthSize];
    // Zero bytes before the prefix means a clean close between frames (kClosed); a partial prefix
    // counts as kTruncated.
    const long gotLength = ReadFully(fd, lengthBytes, kLengthSize);
    if (gotLength < 0)
        return eReadResult::kError;
    if (gotLength == 0)
        return eReadResult::kClosed;
    if (gotLength < static_cast<long>(kLengthSize))
        return eReadResult::kTruncated;
    std::uint32_t length = 0;
    // The prefix is put back together in big-endian order, matching Encode.
    for (char byte : lengthBytes)
        length = length << 8 | static_cast<unsigned char>(byte);
    if (length > kMaxBodySize)
        return eReadResult::kOversized;
    if (length < kMinBodySize)
        return eReadResult::kMalformed;
    // The body buffer is allocated only after the length passed both bounds.
    std::string body(length, '\0');
    const long gotBody = ReadFully(fd, &body[0], length);
    if (gotBody < 0)
        return eReadResult::kError;
    if (gotBody < static_cast<long>(length))
        return eReadResult::kTruncated;
    return DecodeBody(body.data(), body.size(), frame) ? eReadResult::kFrame : eReadResult::kMalformed;
}

// Partial sends are continued until every byte is out. MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE. Any error other than EINTR, such as a send timeout set on the
// socket, returns false.
bool MessageFrame::WriteBytes(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

// Plain concatenation: "/var/run" and "svc" give "/var/run/svc", and a run folder ending in a
// slash gives a doubled slash.
std::string ServiceSocketPath(const std::string& runFolder, const std::string& machServiceName)
{
    return runFolder + "/" + machServiceName;
}

} // namespace Velmora::Platform
