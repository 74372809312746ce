/*
 * Checks the fixed text of each IPCErrorCode value, that only a nonzero code counts as an error,
 * and that codes outside the table such as 7 and -1 give empty text. It also checks that equality
 * compares the code alone and ignores the detail string.
 */
#include "ipc/IPCErrorCode.h"

#include <gtest/gtest.h>

using Velmora::IPC::IPCErrorCode;

namespace {

TEST(IPCErrorCode, TextsOfTheTable)
{
    const struct {
        int code;
        const char* text;
    } table[] = {
        {IPCErrorCode::NoError, ""},
        {IPCErrorCode::UnknownError, "Unknown error."},
        {IPCErrorCode::ConnectionFailed, "Connection to server process failed. "},
        {IPCErrorCode::Timeout, "Timeout while waiting for a reply."},
        {IPCErrorCode::OperationInProgress, "Another operation is in progress."},
        {IPCErrorCode::NoMessageSent, "Tried to receive a reply but not message was sent."},
        {IPCErrorCode::MalformedMessage, "The received message is malformed."},
        {7, ""},
        {-1, ""},
    };
    for (const auto& entry : table) {
        EXPECT_EQ(entry.text, IPCErrorCode(entry.code).GetText()) << entry.code;
        EXPECT_EQ(entry.code != 0, IPCErrorCode(entry.code).IsError()) << entry.code;
    }
    // GetTextWithDetail appends the detail directly after the table text, with no separator.
    EXPECT_EQ("Unknown error.(details)", IPCErrorCode(IPCErrorCode::UnknownError, "(details)").GetTextWithDetail());
}

TEST(IPCErrorCode, ValuesCompareByCodeOnly)
{
    // The detail strings differ, yet the two values compare equal.
    EXPECT_EQ(IPCErrorCode(IPCErrorCode::ConnectionFailed, "a"), IPCErrorCode(IPCErrorCode::ConnectionFailed, "b"));
    EXPECT_NE(IPCErrorCode(IPCErrorCode::ConnectionFailed), IPCErrorCode(IPCErrorCode::UnknownError));
    // A default-constructed value holds NoError.
    EXPECT_EQ(IPCErrorCode::NoError, IPCErrorCode().GetCode());
}

} // namespace
