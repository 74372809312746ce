/*
 * Implements MessageChannel on XPC Mach-service connections. ToDictionary and ToMessage convert
 * Message to and from XPC dictionaries. ToEvent turns whatever XPC delivers to a handler into a
 * ChannelEvent. Call then passes that event to the stored std::function and swallows its
 * exceptions. Every handler is wrapped in a block that XPC invokes on the connection's queue.
 */
#include "platform/MessageChannel.h"

#include <xpc/xpc.h>

namespace Velmora::Platform {
namespace {

// Only string and data values are copied; XPC values of any other type are skipped, and data is
// copied by its length so embedded zero bytes survive.
Message ToMessage(xpc_object_t dictionary)
{
    Message message;
    xpc_dictionary_apply(dictionary, ^bool(const char* key, xpc_object_t value) {
        const xpc_type_t type = xpc_get_type(value);
        if (type == XPC_TYPE_STRING)
            message.SetString(key, xpc_string_get_string_ptr(value));
        else if (type == XPC_TYPE_DATA)
            message.SetData(key, std::string(static_cast<const char*>(xpc_data_get_bytes_ptr(value)), xpc_data_get_length(value)));
        // Returning true keeps xpc_dictionary_apply going over every key.
        return true;
    });
    return message;
}

// The returned dictionary comes from a create call, so the caller owns it; both send methods
// release it after sending.
xpc_object_t ToDictionary(const Message& message)
{
    xpc_object_t dictionary = xpc_dictionary_create(nullptr, nullptr, 0);
    for (const auto& [key, entry] : message.Entries()) {
        // Strings go in as C strings, data as pointer plus size.
        if (entry.type == Message::eType::kString)
            xpc_dictionary_set_string(dictionary, key.c_str(), entry.value.c_str());
        else
            xpc_dictionary_set_data(dictionary, key.c_str(), entry.value.data(), entry.value.size());
    }
    return dictionary;
}

// Any other object, including an invalid-connection error or an unrecognised error, becomes
// kConnectionInvalid, which is also ChannelEvent's default type.
ChannelEvent ToEvent(xpc_object_t object)
{
    ChannelEvent event;
    if (xpc_get_type(object) == XPC_TYPE_DICTIONARY) {
        event.type = eChannelEvent::kMessage;
        event.message = ToMessage(object);
    } else if (object == XPC_ERROR_CONNECTION_INTERRUPTED) {
        event.type = eChannelEvent::kConnectionInterrupted;
    } else if (object == XPC_ERROR_TERMINATION_IMMINENT) {
        event.type = eChannelEvent::kTerminationImminent;
    } else {
        event.type = eChannelEvent::kConnectionInvalid;
    }
    return event;
}

// An empty handler is skipped, and an exception from the handler is caught so it cannot escape
// into XPC's queue.
void Call(const MessageConnection::Handler& handler, xpc_object_t object)
{
    if (!handler)
        return;
    try {
        handler(ToEvent(object));
    } catch (...) {
    }
}

// The Mach-service connection. Handlers run on the connection's default target queue; XPC may
// still run them after the connection is released, so they keep their own state alive.
class XpcMessageConnection final : public MessageConnection {
public:
    // A null queue means handlers run on XPC's default target queue; the privileged flag asks XPC
    // to accept only a service run by the system's administrator.
    XpcMessageConnection(const std::string& machServiceName, bool privileged)
        : m_connection(xpc_connection_create_mach_service(machServiceName.c_str(), nullptr,
              privileged ? XPC_CONNECTION_MACH_SERVICE_PRIVILEGED : 0))
    {
    }

    // Cancelling before releasing ends the connection even if XPC still holds its own references.
    ~XpcMessageConnection() override
    {
        xpc_connection_cancel(m_connection);
        xpc_release(m_connection);
    }

    void SetEventHandler(Handler handler) override
    {
        // The block captures its own copy of handler, so later changes to the caller's
        // std::function do not reach it.
        xpc_connection_set_event_handler(m_connection, ^(xpc_object_t object) {
            Call(handler, object);
        });
    }

    void Resume() override { xpc_connection_resume(m_connection); }

    void Send(const Message& message) override
    {
        xpc_object_t dictionary = ToDictionary(message);
        xpc_connection_send_message(m_connection, dictionary);
        xpc_release(dictionary);
    }

    void SendWithReply(const Message& message, Handler replyHandler) override
    {
        xpc_object_t dictionary = ToDictionary(message);
        // The block owns a copy of replyHandler; XPC calls it once with either the reply
        // dictionary or an error object, and ToEvent maps either one.
        xpc_connection_send_message_with_reply(m_connection, dictionary, nullptr, ^(xpc_object_t reply) {
            Call(replyHandler, reply);
        });
        xpc_release(dictionary);
    }

    void Cancel() override { xpc_connection_cancel(m_connection); }

private:
    xpc_connection_t m_connection;
};

class XpcMessageChannel final : public MessageChannel {
public:
    std::unique_ptr<MessageConnection> CreateConnection(const std::string& machServiceName, bool privileged) override
    {
        return std::make_unique<XpcMessageConnection>(machServiceName, privileged);
    }
};

} // namespace

std::shared_ptr<MessageChannel> MessageChannel::CreateDefault()
{
    return std::make_shared<XpcMessageChannel>();
}

} // namespace Velmora::Platform
