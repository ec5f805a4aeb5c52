// The process's message queue: posted messages (a number, wParam and lParam) between the
// processes of one user, as a thread message queue carries them on the system the driver was
// made for.
//
// Each process that asks for one has one queue in the user's runtime directory, named by the
// process's number, that only its owner may read or write. (On Linux: a datagram socket
// "<runtime dir>/<pid>.sock" of mode 0600 whatever the umask; the runtime directory is
// $KESTA_RUNTIME_DIR, else $XDG_RUNTIME_DIR/kesta, else "kesta-<uid>" in $TMPDIR (or /tmp); it
// is created with mode 0700, and one that belongs to another user, that the group or others may
// write, or that is a symbolic link is refused.)
//
// A message travels as one datagram of kMessageDatagramSize bytes: the message number, wParam
// and lParam, each an unsigned 32-bit number, least significant byte first, in that order. A
// datagram of any other size is dropped.
//
// A queue takes only messages whose sender runs as the queue's own user, as the kernel reports
// the sender at the moment it sent (not a field of the message); anything else is dropped.
// A receiver thread of the queue moves arriving messages into the process, where up to
// kMaxQueuedMessages wait; beyond that the socket fills and further posts to it are lost.
//
// Posting goes to every queue of the runtime directory but the poster's own, and never blocks:
// a full queue loses the message; the socket of a process that has ended is removed.
//
// Threads: the queue is read (PeekMessage, WaitMessage) by one thread at a time, the thread
// that serves the process's port hand-offs; posting and listing may run on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/process.h"

namespace platform {

struct Message {
  std::uint32_t number = 0;
  std::uint32_t wParam = 0;
  std::uint32_t lParam = 0;
  bool operator==(const Message&) const = default;
};

inline constexpr std::size_t kMessageDatagramSize = 12;
using MessageDatagram = std::array<std::uint8_t, kMessageDatagramSize>;
// The most messages that wait in the process, as a thread message queue holds them.
inline constexpr std::size_t kMaxQueuedMessages = 10000;

MessageDatagram EncodeMessage(const Message& message) noexcept;
// Nothing for a datagram that is not exactly kMessageDatagramSize bytes.
std::optional<Message> DecodeMessage(std::span<const std::uint8_t> datagram) noexcept;

// The runtime directory, created when missing and checked; an empty path and a clear English
// `problem` when it cannot be used.
struct RuntimeDirectory {
  std::string path;
  std::string problem;
};
RuntimeDirectory OpenRuntimeDirectory();
// The socket of process `pid` in `directory`.
std::string MessageQueuePath(const std::string& directory, ProcessId pid);

// Makes the calling process's queue (nothing when it has one already); false with the reason
// in `problem` (when given) when the runtime directory or the socket cannot be used.
bool CreateMessageQueue(std::string* problem = nullptr);
bool HasMessageQueue() noexcept;
// Makes known to the listing of the queues (QueueOwner::identifier) the identifier that this
// process puts into the messages it posts, until its queue is closed; false without a queue or
// when the note cannot be written. (On Linux: a file "<pid>.id" of mode 0600 beside the
// socket, replaced whole.)
bool PublishQueueIdentifier(std::uint32_t identifier);
// Stops the receiver thread, drops waiting messages and removes the socket. The queue is also
// removed when the process exits.
void CloseMessageQueue();

// Sends `message` to every queue of the runtime directory but the poster's own; false only
// when the runtime directory cannot be used (`problem` tells why).
bool PostBroadcastMessage(const Message& message, std::string* problem = nullptr);

// Takes the first waiting message whose number lies in [first, last] out of the queue; false
// when there is none (or no queue). Like every check of the queue it first serves the pending
// hand-offs of the port threads the calling thread made.
bool PeekMessage(Message& message, std::uint32_t first, std::uint32_t last);

// Dispatch of messages that their taker does not handle itself: to the handler a program has
// registered (nullptr: none, the message is dropped).
using MessageHandler = void (*)(const Message& message);
void SetMessageHandler(MessageHandler handler) noexcept;
void DispatchMessage(const Message& message);

// Waits until a message waits in the queue, returning at once while one does; the wait serves
// the hand-offs of the port threads the calling thread made. False at the time-out and at once
// without a queue.
bool WaitMessage(std::uint32_t timeoutMs = kInfinite);
// Signalled while a message waits, for a caller that waits for other things beside it.
EventHandle MessageWaitingEvent();

// The live queues of the runtime directory, by process identifier, with the program's whole
// name (empty when it cannot be read) and the identifier its owner published (nothing when it
// published none); the sockets of ended processes are removed on the way.
struct QueueOwner {
  ProcessId pid = 0;
  std::string program;
  std::optional<std::uint32_t> identifier;
};
std::optional<std::vector<QueueOwner>> ListMessageQueues(std::string* problem = nullptr);

}  // namespace platform
