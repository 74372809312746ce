/*
 * Implements the service client on a platform MessageConnection. All mutable data lives in a
 * shared State, and the connection's handlers hold only weak pointers to it, so a handler that
 * runs after the client is gone finds nothing to touch. Reconnect creates, wires and resumes a
 * connection. SendWithReply gives each request a fresh promise and hands the channel a reply
 * handler that stores the text and then fulfils that promise. ReceiveReply waits on the matching
 * future and moves it out. Disconnect cancels the connection and drains any outstanding reply
 * before releasing the connection.
 */
#include "ipc/IPCClient.h"

#include "platform/MessageChannel.h"

#include <chrono>
#include <thread>

namespace Velmora::IPC {
namespace {

constexpr const char* kSourceKey = "source";
constexpr const char* kMessageKey = "message";

using ReplyPromise = std::promise<IPCErrorCode>;

// Consumes the future. A promise destroyed without a value would throw here, so that case becomes
// ConnectionFailed instead of an exception.
IPCErrorCode ValueOf(std::future<IPCErrorCode>& reply)
{
    try {
        return reply.get();
    } catch (const std::future_error&) {
        // The promise was abandoned: no reply can come any more.
        return IPCErrorCode(IPCErrorCode::ConnectionFailed);
    }
}

} // namespace

struct IPCClient::State {
    std::shared_ptr<Platform::MessageConnection> connection;
    // Set true by Reconnect and cleared only by the event handler on kConnectionInvalid. Connect
    // skips reconnecting while it is true.
    std::atomic<bool> connected{false};
    std::future<IPCErrorCode> pendingReply;
    // Shared with the reply handler, so the promise lives as long as the channel keeps that
    // handler.
    std::shared_ptr<ReplyPromise> promise = std::make_shared<ReplyPromise>();
    // Written by the reply handler before it sets the promise. ReceiveReply reads it only after
    // the future is ready.
    std::string replyText;
    unsigned int replyTimeoutMs = 0;
    bool privileged = false;
    MessageHandler messageHandler;
};

IPCClient::IPCClient(const std::string& sourceName, const std::string& serviceName, MessageHandler messageHandler,
    unsigned int replyTimeoutMs, bool privileged, bool connectNow, std::shared_ptr<Platform::MessageChannel> channel)
    : IMessageClient(sourceName, serviceName)
    , m_channel(channel ? std::move(channel) : Platform::MessageChannel::Instance())
    , m_state(std::make_shared<State>())
{
    m_state->replyTimeoutMs = replyTimeoutMs;
    m_state->privileged = privileged;
    m_state->messageHandler = std::move(messageHandler);
    if (connectNow)
        Connect();
}

IPCClient::~IPCClient()
{
    Disconnect();
}

void IPCClient::Disconnect()
{
    State& state = *m_state;
    if (state.connected && state.connection) {
        state.connection->Cancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // An outstanding reply is awaited and its result discarded. This blocks until the reply
    // handler sets the promise or the promise is dropped.
    if (state.pendingReply.valid()) {
        std::future<IPCErrorCode> pending = std::move(state.pendingReply);
        ValueOf(pending);
    }
    // Polls at most 10 times, 10 ms apart, for the event handler to clear connected after the
    // cancel, then releases the connection either way.
    for (int i = 0; i < 10 && state.connected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state.connection.reset();
}

IPCErrorCode IPCClient::Reconnect()
{
    Disconnect();
    State& state = *m_state;
    // A new promise and an empty future, so no request from before the reconnect stays pending.
    state.promise = std::make_shared<ReplyPromise>();
    state.pendingReply = std::future<IPCErrorCode>();
    // The flag is raised before the connection exists; only a later kConnectionInvalid event
    // lowers it again.
    state.connected = true;
    state.connection = m_channel->CreateConnection(kServiceNamePrefix + m_serviceName, state.privileged);

    std::weak_ptr<State> weakState = m_state;
    std::weak_ptr<Platform::MessageConnection> weakConnection = state.connection;
    state.connection->SetEventHandler([weakState, weakConnection](const Platform::ChannelEvent& event) {
        const std::shared_ptr<State> state = weakState.lock();
        if (!state)
            return;
        switch (event.type) {
        case Platform::eChannelEvent::kConnectionInvalid:
            state->connected = false;
            break;
        case Platform::eChannelEvent::kTerminationImminent:
            // Cancelled through the weak pointer, so a connection that was already released is
            // left alone.
            if (const auto connection = weakConnection.lock())
                connection->Cancel();
            break;
        // An interruption leaves connected set; only a pending reply learns of it, through its
        // reply handler.
        case Platform::eChannelEvent::kConnectionInterrupted:
            break;
        case Platform::eChannelEvent::kMessage: {
            std::string text;
            // A server message with no "message" data, or arriving when no handler was given, is
            // dropped.
            if (state->messageHandler && event.message.GetData(kMessageKey, text))
                state->messageHandler(text);
            break;
        }
        }
    });
    state.connection->Resume();
    return IPCErrorCode(IPCErrorCode::NoError);
}

std::pair<IPCErrorCode, bool> IPCClient::Connect()
{
    if (m_state->connected)
        return {IPCErrorCode(IPCErrorCode::NoError), false};
    return {Reconnect(), true};
}

IPCErrorCode IPCClient::Send(const std::string& message, bool connectFirst)
{
    if (m_state->pendingReply.valid())
        return IPCErrorCode(IPCErrorCode::OperationInProgress);
    if (connectFirst)
        Connect();
    Platform::Message dictionary;
    dictionary.SetString(kSourceKey, m_sourceName);
    dictionary.SetData(kMessageKey, message);
    // Without a connection (connectFirst false and never connected) the message goes nowhere, yet
    // NoError is still returned.
    if (m_state->connection)
        m_state->connection->Send(dictionary);
    return IPCErrorCode(IPCErrorCode::NoError);
}

IPCErrorCode IPCClient::SendWithReply(const std::string& message, bool connectFirst)
{
    State& state = *m_state;
    if (state.pendingReply.valid())
        return IPCErrorCode(IPCErrorCode::OperationInProgress);
    if (connectFirst)
        Connect();
    // Each request gets its own promise, and the handler captures this one, so a late answer to an
    // earlier request cannot fulfil the new future.
    state.promise = std::make_shared<ReplyPromise>();
    state.pendingReply = state.promise->get_future();
    state.replyText.clear();

    Platform::Message dictionary;
    dictionary.SetString(kSourceKey, m_sourceName);
    dictionary.SetData(kMessageKey, message);
    std::weak_ptr<State> weakState = m_state;
    std::shared_ptr<ReplyPromise> promise = state.promise;
    auto replyHandler = [weakState, promise](const Platform::ChannelEvent& event) {
        // Event types other than a message or a lost connection leave UnknownError.
        IPCErrorCode result(IPCErrorCode::UnknownError);
        if (event.type == Platform::eChannelEvent::kMessage) {
            std::string text;
            if (event.message.GetData(kMessageKey, text)) {
                if (const std::shared_ptr<State> state = weakState.lock())
                    state->replyText = text;
            }
            // A message without "message" data still counts as success and leaves replyText empty.
            result = IPCErrorCode(IPCErrorCode::NoError);
        } else if (event.type == Platform::eChannelEvent::kConnectionInvalid
            || event.type == Platform::eChannelEvent::kConnectionInterrupted) {
            result = IPCErrorCode(IPCErrorCode::ConnectionFailed);
        }
        try {
            promise->set_value(result);
        } catch (const std::future_error&) {
            // Answered already; a request gets one reply.
        }
    };
    if (state.connection)
        state.connection->SendWithReply(dictionary, replyHandler);
    else
        replyHandler(Platform::ChannelEvent()); // never connected: no reply can come
    return IPCErrorCode(IPCErrorCode::NoError);
}

IPCErrorCode IPCClient::ReceiveReply(std::string& reply)
{
    State& state = *m_state;
    if (!state.pendingReply.valid())
        return IPCErrorCode(IPCErrorCode::NoMessageSent);
    // For example, with replyTimeoutMs 30 and no reply after 30 ms, the connection is cancelled
    // and the future is then awaited without limit. The result is whatever the reply handler
    // reports for the cancellation, and reply is not written.
    if (state.replyTimeoutMs > 0
        && state.pendingReply.wait_for(std::chrono::milliseconds(state.replyTimeoutMs)) != std::future_status::ready) {
        if (state.connection)
            state.connection->Cancel();
        std::future<IPCErrorCode> pending = std::move(state.pendingReply);
        return ValueOf(pending);
    }
    // Moving the future out leaves pendingReply invalid, so the next send is accepted even when
    // this request failed.
    std::future<IPCErrorCode> pending = std::move(state.pendingReply);
    const IPCErrorCode result = ValueOf(pending);
    reply = state.replyText;
    return result;
}

} // namespace Velmora::IPC
