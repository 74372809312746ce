#pragma once

#include "platform/Message.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Velmora::Platform {

// One message on the local stream socket that stands in for XPC on Linux.
//
// Wire format (ours; every integer is unsigned and big-endian):
//
//   frame := length:u32 body[length]           7 <= length <= kMaxBodySize (1 MiB)
//   body  := kind:u8 id:u32 count:u16 entry[count]
//   kind  := 0 message  (no reply wanted; id is 0)
//          | 1 request  (a reply is wanted; id > 0, chosen by the sender)
//          | 2 reply    (answers the request with the same id; id > 0)
//   entry := type:u8 keyLength:u16 key[keyLength] valueLength:u32 value[valueLength]
//   type  := 1 string   (text; no NUL byte inside)
//          | 2 data     (any bytes; no terminating NUL is added)
//
// Keys are 1 to 255 bytes without NUL and unique within a frame. The body ends exactly after
// its last entry. A frame breaking any of these rules is malformed; a length above the limit is
// oversized and is refused from the length alone, before any of its body is read.
struct MessageFrame final {
    enum eKind : std::uint8_t { kMessage = 0, kRequest = 1, kReply = 2 };

    static constexpr std::size_t kLengthSize = 4;
    static constexpr std::size_t kMinBodySize = 7;
    static constexpr std::size_t kMaxBodySize = 1u << 20;
    static constexpr std::size_t kMaxKeySize = 255;

    enum class eReadResult {
        kFrame,     // a whole, well-formed frame was read
        kClosed,    // the peer closed the stream between frames
        kTruncated, // the stream ended inside a frame
        kOversized, // the length exceeds kMaxBodySize
        kMalformed, // the body breaks the format
        kError,     // the socket reported an error
    };

    eKind kind = kMessage;
    std::uint32_t id = 0;
    Message message;

    // The frame's bytes, length included. Raises std::length_error when the body would exceed
    // kMaxBodySize or an entry cannot be written (bad key, NUL inside a string, bad id).
    std::string Encode() const;

    // Parses a body (without its length); false when it is malformed (frame then unspecified).
    static bool DecodeBody(const char* data, std::size_t size, MessageFrame& frame);

    // Reads one frame from a blocking stream socket or pipe.
    static eReadResult Read(int fd, MessageFrame& frame);

    // Writes all of bytes (an encoded frame) to a stream socket; false on any failure. Never
    // raises SIGPIPE.
    static bool WriteBytes(int fd, const std::string& bytes);
};

// The socket path of a Mach service name under a run folder: runFolder + "/" + name.
std::string ServiceSocketPath(const std::string& runFolder, const std::string& machServiceName);

} // namespace Velmora::Platform
