// The message queue on datagram sockets of the runtime directory. A receiver thread per queue
// moves arriving datagrams into the process as soon as they come, so that the kernel's short
// datagram queue (net.unix.max_dgram_qlen) fills only when the process holds its own limit.
#include "platform/message_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/last_error.h"
#include "platform/linux/errno_error.h"
#include "platform/linux/process_command_line.h"
#include "platform/linux/unique_fd.h"
#include "platform/thread.h"
#include "platform/trace.h"

namespace platform {
namespace {

constexpr std::string_view kSocketSuffix = ".sock";
// The note beside a queue's socket that tells the identifier its owner puts into its messages,
// and the name it is written under before it replaces the note whole.
constexpr std::string_view kIdentifierSuffix = ".id";
constexpr std::string_view kNoteDraftSuffix = ".id.new";
constexpr std::size_t kMaxNoteSize = 16;
constexpr const char* kRuntimeSubdirectory = "/kesta";
constexpr const char* kTemporaryPrefix = "/kesta-";
constexpr const char* kDefaultTemporaryDirectory = "/tmp";
constexpr mode_t kRuntimeDirectoryMode = 0700;
// A queue's socket: only its user may connect to it and post, whatever the umask.
constexpr mode_t kQueueSocketMode = 0600;
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
constexpr int kPostFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

void SetProblem(std::string* problem, std::string text) {
  if (problem != nullptr) *problem = std::move(text);
}

// Reports a failed system call, whose errno the caller has read at once, as the problem and
// as the last error.
bool FailWithProblem(std::string* problem, const std::string& what, int error) {
  SetProblem(problem, what + ErrnoText(error));
  return Fail(ErrorFromErrno(error));
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string RuntimeDirectoryPath() {
  std::string path = Environment("KESTA_RUNTIME_DIR");
  if (!path.empty()) return path;
  path = Environment("XDG_RUNTIME_DIR");
  if (!path.empty()) return path + kRuntimeSubdirectory;
  path = Environment("TMPDIR");
  if (path.empty()) path = kDefaultTemporaryDirectory;
  return path + kTemporaryPrefix + std::to_string(::geteuid());
}

bool MakeAddress(const std::string& path, sockaddr_un& address) {
  if (path.size() >= sizeof address.sun_path) return false;
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

UniqueFd DatagramSocket() { return UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

// A queue's socket has a receiver unless connecting to it is refused: then its process has
// ended (or the name is no socket at all) and the name is only in the way.
bool ConnectRefused(const sockaddr_un& address) {
  const UniqueFd probe = DatagramSocket();
  if (!probe.Valid()) return false;
  const int result =
      ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return result != 0 && errno == ECONNREFUSED;
}

// The process identifier of a queue's socket name, "<pid>.sock".
std::optional<pid_t> QueueNamePid(std::string_view name) {
  if (name.size() <= kSocketSuffix.size() || !name.ends_with(kSocketSuffix)) return std::nullopt;
  const std::string_view digits = name.substr(0, name.size() - kSocketSuffix.size());
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

struct QueueSocket {
  pid_t pid;
  std::string path;
  sockaddr_un address;
};

// Every queue socket name of the runtime directory; false when the directory cannot be used.
bool ForEachQueue(const std::function<void(const QueueSocket&)>& visit, std::string* problem) {
  const RuntimeDirectory directory = OpenRuntimeDirectory();
  if (directory.path.empty()) {
    SetProblem(problem, directory.problem);
    return Fail(kErrorAccessDenied);
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.path.c_str()), ::closedir);
  if (!listing) {
    const int error = errno;
    return FailWithProblem(problem, "runtime directory " + directory.path + ": ", error);
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::optional<pid_t> pid = QueueNamePid(entry->d_name);
    if (!pid) continue;
    QueueSocket queue{*pid, MessageQueuePath(directory.path, *pid), {}};
    if (MakeAddress(queue.path, queue.address)) visit(queue);
  }
  return true;
}

// The path of the note that belongs with the queue socket at `socketPath`.
std::string NotePath(const std::string& socketPath, std::string_view suffix) {
  return socketPath.substr(0, socketPath.size() - kSocketSuffix.size()) + std::string(suffix);
}

void RemoveQueueFiles(const std::string& socketPath) {
  ::unlink(socketPath.c_str());
  ::unlink(NotePath(socketPath, kIdentifierSuffix).c_str());
}

std::optional<std::uint32_t> ReadIdentifierNote(const std::string& socketPath) {
  const UniqueFd note(
      ::open(NotePath(socketPath, kIdentifierSuffix).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!note.Valid()) return std::nullopt;
  char text[kMaxNoteSize];
  const ssize_t length = ::read(note.Get(), text, sizeof text);
  if (length <= 0) return std::nullopt;
  std::uint32_t identifier = 0;
  const char* end = text + length;
  const auto [stop, error] = std::from_chars(text, end, identifier);
  if (error != std::errc() || stop != end) return std::nullopt;
  return identifier;
}

// One process's queue: its socket, the messages taken from it and the thread that takes them.
struct Queue {
  pid_t owner = ::getpid();
  uid_t user = ::geteuid();
  std::string path;
  UniqueFd socket;
  WakeFd wake;  // the receiver's stop request, and room again after a full queue
  std::atomic<bool> stopping{false};
  std::mutex readLock;  // one reader of the socket at a time, so that messages keep their order
  std::mutex lock;
  std::deque<Message> waiting;                          // guarded by lock
  std::optional<std::uint32_t> publishedIdentifier;     // guarded by lock
  EventHandle waitingEvent = CreateEvent(true, false);  // signalled while `waiting` holds any
  std::thread receiver;

  bool HasRoom() {
    std::lock_guard guard(lock);
    return waiting.size() < kMaxQueuedMessages;
  }

  // Takes one datagram; false when none waits. One of the wrong size or from another user is
  // read and dropped.
  bool TakeOne() {
    std::array<std::uint8_t, kMessageDatagramSize> data{};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred))> control{};
    iovec vector{data.data(), data.size()};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    // MSG_TRUNC makes the result the datagram's whole length, so a longer one is seen as such.
    const ssize_t length = ::recvmsg(socket.Get(), &header, MSG_DONTWAIT | MSG_TRUNC);
    if (length < 0) return false;
    const std::optional<Message> message =
        DecodeMessage(std::span(data.data(), static_cast<std::size_t>(length)));
    if (message && SentByOwnUser(header)) Keep(*message);
    return true;
  }

  bool SentByOwnUser(msghdr& header) const {
    for (cmsghdr* part = CMSG_FIRSTHDR(&header); part != nullptr;
         part = CMSG_NXTHDR(&header, part)) {
      if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_CREDENTIALS) continue;
      ucred sender{};
      std::memcpy(&sender, CMSG_DATA(part), sizeof sender);
      return sender.uid == user;
    }
    return false;
  }

  void Keep(const Message& message) {
    std::lock_guard guard(lock);
    waiting.push_back(message);
    SetEvent(waitingEvent);
  }

  void Receive() {
    for (;;) {
      pollfd watched[2] = {{wake.Get(), POLLIN, 0},
                           {socket.Get(), static_cast<short>(HasRoom() ? POLLIN : 0), 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (watched[0].revents != 0) {
        wake.Drain();
        if (stopping.load()) return;
      }
      if ((watched[1].revents & POLLIN) != 0) MoveArrivals();
    }
  }

  // Moves what has arrived into the process, while there is room.
  void MoveArrivals() {
    std::lock_guard reading(readLock);
    while (HasRoom() && TakeOne()) {
    }
  }

  // A message posted before the call is seen by it: what the receiver thread has not moved yet
  // is moved here first.
  bool Take(Message& message, std::uint32_t first, std::uint32_t last) {
    MoveArrivals();
    std::lock_guard guard(lock);
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (it->number < first || it->number > last) continue;
      const bool wasFull = waiting.size() >= kMaxQueuedMessages;
      message = *it;
      waiting.erase(it);
      if (waiting.empty()) ResetEvent(waitingEvent);
      if (wasFull) wake.Signal();
      return true;
    }
    return false;
  }

  void Stop() {
    stopping.store(true);
    wake.Signal();
    if (receiver.joinable()) receiver.join();
    RemoveQueueFiles(path);
  }
};

std::mutex queueLock;
// The process's queue; one left by the parent of a forked child belongs to the parent (its
// thread does not exist in the child) and is left alone there.
Queue* currentQueue = nullptr;  // guarded by queueLock
std::atomic<MessageHandler> messageHandler{nullptr};

Queue* OwnQueue() {
  std::lock_guard guard(queueLock);
  return currentQueue != nullptr && currentQueue->owner == ::getpid() ? currentQueue : nullptr;
}

void CloseAtExit() {
  if (OwnQueue() != nullptr) CloseMessageQueue();
}

bool BindQueue(Queue& queue, std::string* problem) {
  sockaddr_un address{};
  if (!MakeAddress(queue.path, address)) {
    SetProblem(problem, "message queue " + queue.path + ": the name is too long for a socket");
    return Fail(kErrorInvalidParameter);
  }
  queue.socket = DatagramSocket();
  const int on = 1;
  // Linux gives the file that bind makes the socket's own mode less the umask: so the file
  // never has more than the owner's bits, not even before the chmod after binding.
  if (!queue.socket.Valid() ||
      ::setsockopt(queue.socket.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      ::fchmod(queue.socket.Get(), kQueueSocketMode) != 0) {
    const int error = errno;
    return FailWithProblem(problem, "message queue: no socket: ", error);
  }
  const auto* name = reinterpret_cast<const sockaddr*>(&address);
  int result = ::bind(queue.socket.Get(), name, sizeof address);
  // A process that had this identifier before and ended left its socket behind.
  if (result != 0 && errno == EADDRINUSE && ConnectRefused(address)) {
    ::unlink(queue.path.c_str());
    result = ::bind(queue.socket.Get(), name, sizeof address);
  }
  // The chmod gives back the owner's bits that a narrow umask took.
  if (result != 0 || ::chmod(queue.path.c_str(), kQueueSocketMode) != 0) {
    const int error = errno;
    return FailWithProblem(problem, "message queue " + queue.path + ": ", error);
  }
  return true;
}

}  // namespace

MessageDatagram EncodeMessage(const Message& message) noexcept {
  MessageDatagram datagram{};
  const std::array<std::uint32_t, 3> fields{message.number, message.wParam, message.lParam};
  for (std::size_t field = 0; field < fields.size(); ++field) {
    for (std::size_t byte = 0; byte < 4; ++byte) {
      datagram[field * 4 + byte] = static_cast<std::uint8_t>(fields[field] >> (8 * byte));
    }
  }
  return datagram;
}

std::optional<Message> DecodeMessage(std::span<const std::uint8_t> datagram) noexcept {
  if (datagram.size() != kMessageDatagramSize) return std::nullopt;
  std::array<std::uint32_t, 3> fields{};
  for (std::size_t field = 0; field < fields.size(); ++field) {
    for (std::size_t byte = 0; byte < 4; ++byte) {
      fields[field] |= static_cast<std::uint32_t>(datagram[field * 4 + byte]) << (8 * byte);
    }
  }
  return Message{fields[0], fields[1], fields[2]};
}

RuntimeDirectory OpenRuntimeDirectory() {
  const std::string path = RuntimeDirectoryPath();
  const std::string named = "runtime directory " + path + ": ";
  if (::mkdir(path.c_str(), kRuntimeDirectoryMode) != 0 && errno != EEXIST) {
    const int error = errno;
    return {"", named + "cannot be created: " + ErrnoText(error)};
  }
  // A link is not followed: whoever owns it could point it at another directory later, or at
  // one of ours now that the checks below would pass.
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    const int error = errno;
    return {"", named + ErrnoText(error)};
  }
  if (S_ISLNK(status.st_mode)) return {"", named + "is a symbolic link"};
  if (!S_ISDIR(status.st_mode)) return {"", named + "is no directory"};
  if (status.st_uid != ::geteuid()) {
    return {"", named + "belongs to user " + std::to_string(status.st_uid) + ", not to user " +
                    std::to_string(::geteuid()) + " who runs this program"};
  }
  if ((status.st_mode & kWritableByOthers) != 0) {
    return {"", named + "the group or others may write it (it must have mode 0700)"};
  }
  return {path, ""};
}

std::string MessageQueuePath(const std::string& directory, ProcessId pid) {
  return directory + "/" + std::to_string(pid) + std::string(kSocketSuffix);
}

bool CreateMessageQueue(std::string* problem) {
  if (OwnQueue() != nullptr) return true;
  const RuntimeDirectory directory = OpenRuntimeDirectory();
  if (directory.path.empty()) {
    SetProblem(problem, directory.problem);
    return Fail(kErrorAccessDenied);
  }
  auto queue = std::make_unique<Queue>();
  queue->path = MessageQueuePath(directory.path, queue->owner);
  // A process that had this identifier before may have left its note behind.
  ::unlink(NotePath(queue->path, kIdentifierSuffix).c_str());
  if (!BindQueue(*queue, problem)) return false;
  queue->receiver = std::thread([raw = queue.get()] { raw->Receive(); });
  [[maybe_unused]] static const int registered = std::atexit(CloseAtExit);
  std::lock_guard guard(queueLock);
  currentQueue = queue.release();
  return true;
}

bool HasMessageQueue() noexcept { return OwnQueue() != nullptr; }

bool PublishQueueIdentifier(std::uint32_t identifier) {
  Queue* queue = OwnQueue();
  if (queue == nullptr) return Fail(kErrorInvalidHandle);
  std::lock_guard guard(queue->lock);
  // The note changes only with the identifier, so that posting costs no file write each time.
  if (queue->publishedIdentifier == identifier) return true;
  // Written aside and renamed over the note, so that a listing reads a whole number or none.
  const std::string draft = NotePath(queue->path, kNoteDraftSuffix);
  const std::string text = std::to_string(identifier);
  UniqueFd note(::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       kQueueSocketMode));
  const bool written =
      note.Valid() &&
      ::write(note.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
      note.Reset() &&
      ::rename(draft.c_str(), NotePath(queue->path, kIdentifierSuffix).c_str()) == 0;
  if (written) {
    queue->publishedIdentifier = identifier;
    return true;
  }
  const int error = errno;
  ::unlink(draft.c_str());
  return Fail(ErrorFromErrno(error));
}

void CloseMessageQueue() {
  Queue* queue = OwnQueue();
  if (queue == nullptr) return;
  {
    std::lock_guard guard(queueLock);
    currentQueue = nullptr;
  }
  queue->Stop();
  delete queue;
}

bool PostBroadcastMessage(const Message& message, std::string* problem) {
  const UniqueFd sender = DatagramSocket();
  if (!sender.Valid()) {
    const int error = errno;
    return FailWithProblem(problem, "message queue: no socket: ", error);
  }
  const MessageDatagram datagram = EncodeMessage(message);
  const pid_t self = ::getpid();
  return ForEachQueue(
      [&](const QueueSocket& queue) {
        if (queue.pid == self) return;
        const ssize_t sent =
            ::sendto(sender.Get(), datagram.data(), datagram.size(), kPostFlags,
                     reinterpret_cast<const sockaddr*>(&queue.address), sizeof queue.address);
        // A full queue (EAGAIN) loses the message; a refused one has no process any more.
        if (sent < 0 && errno == ECONNREFUSED) ::unlink(queue.path.c_str());
      },
      problem);
}

bool PeekMessage(Message& message, std::uint32_t first, std::uint32_t last) {
  ProcessHandoffs();
  Queue* queue = OwnQueue();
  return queue != nullptr && queue->Take(message, first, last);
}

void SetMessageHandler(MessageHandler handler) noexcept { messageHandler.store(handler); }

void DispatchMessage(const Message& message) {
  const MessageHandler handler = messageHandler.load();
  if (handler != nullptr) handler(message);
}

bool WaitMessage(std::uint32_t timeoutMs) {
  const EventHandle waiting = MessageWaitingEvent();
  if (waiting.Empty()) return Fail(kErrorInvalidHandle);
  return WaitServingHandoffs({waiting}, timeoutMs) == 0;
}

EventHandle MessageWaitingEvent() {
  Queue* queue = OwnQueue();
  return queue != nullptr ? queue->waitingEvent : EventHandle();
}

std::optional<std::vector<QueueOwner>> ListMessageQueues(std::string* problem) {
  std::vector<QueueOwner> owners;
  const bool listed = ForEachQueue(
      [&](const QueueSocket& queue) {
        if (ConnectRefused(queue.address)) {
          RemoveQueueFiles(queue.path);
          return;
        }
        owners.push_back(
            {queue.pid, ProcessProgramName(queue.pid), ReadIdentifierNote(queue.path)});
      },
      problem);
  if (!listed) return std::nullopt;
  std::sort(owners.begin(), owners.end(),
            [](const QueueOwner& a, const QueueOwner& b) { return a.pid < b.pid; });
  return owners;
}

}  // namespace platform
