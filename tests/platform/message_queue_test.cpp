// The message queue between processes: the datagram layout, the runtime directory's checks,
// posts from other processes (of this user, of another user, of the wrong size), a full or
// ended queue on the way of a broadcast, peeking by number range, dispatch, and the wait, which
// also serves the port threads' hand-offs.
#include "platform/message_queue.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/unique_fd.h"
#include "platform/thread.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kGuardMs = 10000;  // far beyond any wait that works
constexpr uid_t kOtherUser = 65534;
constexpr std::uint32_t kMarkerNumber = 0x4D41524B;

// A private runtime directory for the whole test program, set before the layer first looks.
const std::string& RuntimeDir() {
  static const std::string dir = [] {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/kesta-mq-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    ::setenv("KESTA_RUNTIME_DIR", pattern.c_str(), 1);
    static std::string removed;
    removed = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removed, ignored);
    });
    return pattern;
  }();
  return dir;
}

std::string OwnQueuePath() { return MessageQueuePath(RuntimeDir(), ::getpid()); }

sockaddr_un Address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

UniqueFd Socket() { return UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

// Sends raw bytes to the socket at `path`, as any process could.
bool SendRaw(const std::string& path, const Bytes& bytes) {
  const UniqueFd sender = Socket();
  const sockaddr_un address = Address(path);
  return ::sendto(sender.Get(), bytes.data(), bytes.size(), 0,
                  reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) == static_cast<ssize_t>(bytes.size());
}

Bytes Datagram(const Message& message) {
  const MessageDatagram datagram = EncodeMessage(message);
  return Bytes(datagram.begin(), datagram.end());
}

// A socket bound under a queue's name that never reads, as a process that does not look.
UniqueFd BindSilentQueue(pid_t pid) {
  UniqueFd socket = Socket();
  const sockaddr_un address = Address(MessageQueuePath(RuntimeDir(), pid));
  ::unlink(address.sun_path);
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return socket;
}

// Runs `body` in a child process and returns its exit status (the body returns it).
int InChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The next message of any number, waiting for it.
std::optional<Message> NextMessage() {
  Message message;
  if (!WaitMessage(kGuardMs) || !PeekMessage(message, 0, 0xFFFFFFFF)) return std::nullopt;
  return message;
}

class MessageQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    RuntimeDir();
    std::string problem;
    ASSERT_TRUE(CreateMessageQueue(&problem)) << problem;
    Message stale;
    while (PeekMessage(stale, 0, 0xFFFFFFFF)) {
    }
  }
};

TEST(MessageLayout, NumberWParamLParamLittleEndian) {
  const MessageDatagram datagram = EncodeMessage({0x04030201, 0x08070605, 0x0C0B0A09});
  EXPECT_EQ(Bytes(datagram.begin(), datagram.end()),
            (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(DecodeMessage(datagram), (Message{0x04030201, 0x08070605, 0x0C0B0A09}));
  for (std::size_t size : {0, 11, 13}) {
    const Bytes other(size, 1);
    EXPECT_FALSE(DecodeMessage(other)) << size << " bytes";
  }
}

struct DirectoryCase {
  const char* name;
  mode_t mode;
  uid_t owner;  // 0: this process's user
  const char* problem;
  bool throughLink = false;  // the name is a symbolic link to the directory made so
};

class RuntimeDirectoryCheck : public testing::TestWithParam<DirectoryCase> {};

TEST_P(RuntimeDirectoryCheck, OwnerAndModeDecide) {
  const DirectoryCase& c = GetParam();
  if (c.owner != 0 && ::geteuid() != 0) GTEST_SKIP() << "giving a directory away needs root";
  const std::string saved = RuntimeDir();
  const std::string dir = saved + "/" + c.name;
  ::setenv("KESTA_RUNTIME_DIR", dir.c_str(), 1);
  const std::string made = c.throughLink ? dir + ".target" : dir;
  if (c.mode != 0) {
    ASSERT_EQ(::mkdir(made.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(made.c_str(), c.mode), 0);
    if (c.owner != 0) {
      ASSERT_EQ(::chown(made.c_str(), c.owner, c.owner), 0);
    }
  }
  if (c.throughLink) {
    ASSERT_EQ(::symlink(made.c_str(), dir.c_str()), 0);
  }
  const RuntimeDirectory opened = OpenRuntimeDirectory();
  ::setenv("KESTA_RUNTIME_DIR", saved.c_str(), 1);
  if (c.problem == nullptr) {
    EXPECT_EQ(opened.path, dir) << opened.problem;
    struct stat status {};
    ASSERT_EQ(::stat(dir.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
  } else {
    EXPECT_EQ(opened.path, "");
    EXPECT_NE(opened.problem.find(c.problem), std::string::npos) << opened.problem;
    EXPECT_NE(opened.problem.find(dir), std::string::npos) << opened.problem;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeDirectoryCheck,
    testing::Values(DirectoryCase{"missing_is_made_0700", 0, 0, nullptr},
                    DirectoryCase{"own_0700", 0700, 0, nullptr},
                    DirectoryCase{"others_may_write", 0777, 0, "the group or others may write"},
                    DirectoryCase{"group_may_write", 0770, 0, "the group or others may write"},
                    DirectoryCase{"another_users", 0700, kOtherUser, "belongs to user 65534"},
                    // A link is refused even to a directory that would pass: whoever owns the
                    // link can point it elsewhere.
                    DirectoryCase{"link_to_own_0700", 0700, 0, "is a symbolic link", true}),
    [](const testing::TestParamInfo<DirectoryCase>& info) { return std::string(info.param.name); });

TEST(RuntimeDirectoryPlace, XdgRuntimeDirThenTemporaryDirectory) {
  const std::string saved = RuntimeDir();
  const std::string xdg = saved + "/xdg";
  ASSERT_EQ(::mkdir(xdg.c_str(), 0700), 0);
  ::unsetenv("KESTA_RUNTIME_DIR");
  ::setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
  EXPECT_EQ(OpenRuntimeDirectory().path, xdg + "/kesta");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", saved.c_str(), 1);
  EXPECT_EQ(OpenRuntimeDirectory().path, saved + "/kesta-" + std::to_string(::geteuid()));
  ::unsetenv("TMPDIR");
  ::setenv("KESTA_RUNTIME_DIR", saved.c_str(), 1);
}

TEST_F(MessageQueueTest, AnotherProcessPostsAndTheWaitWakes) {
  const Message posted{1234, 77, 0x000C0043};
  std::thread poster([&posted] {
    // Posted only once the wait has begun, so that it is the wait that wakes.
    while (EventWaiterCount(MessageWaitingEvent()) == 0) std::this_thread::yield();
    InChild([&posted] { return PostBroadcastMessage(posted) ? 0 : 1; });
  });
  const auto start = Clock::now();
  const std::optional<Message> got = NextMessage();
  poster.join();
  EXPECT_EQ(got, posted);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kGuardMs));
}

TEST_F(MessageQueueTest, TheWaitReturnsAtOnceWhileAMessageWaitsAndTimesOutOtherwise) {
  EXPECT_FALSE(WaitMessage(1));
  ASSERT_TRUE(SendRaw(OwnQueuePath(), Datagram({5, 0, 0})));
  ASSERT_TRUE(WaitMessage(kGuardMs));
  EXPECT_TRUE(WaitMessage(0));  // still waiting: not taken yet
  Message message;
  EXPECT_TRUE(PeekMessage(message, 5, 5));
  EXPECT_FALSE(WaitMessage(1));
}

// What reaches the queue before a marker of this user: the marker must be the first message.
struct RefusedCase {
  const char* name;
  std::function<void(const std::string& queue)> send;  // runs in a child process
};

class RefusedPost : public MessageQueueTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedPost, IsDroppedAndTheNextMessageComes) {
  if (std::string(GetParam().name) == "another_user" && ::geteuid() != 0) {
    GTEST_SKIP() << "posting as another user needs root";
  }
  const std::string queue = OwnQueuePath();
  ASSERT_EQ(InChild([&queue] {
              GetParam().send(queue);
              return 0;
            }),
            0);
  ASSERT_TRUE(SendRaw(OwnQueuePath(), Datagram({kMarkerNumber, 1, 2})));
  EXPECT_EQ(NextMessage(), (Message{kMarkerNumber, 1, 2}));
  Message extra;
  EXPECT_FALSE(PeekMessage(extra, 0, 0xFFFFFFFF));
}

// The child connects while it may still reach the queue, then becomes another user and posts:
// the kernel reports the user at the moment of sending.
void PostAsAnotherUser(const std::string& queue) {
  const UniqueFd socket = Socket();
  const sockaddr_un address = Address(queue);
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) {
    ::_exit(3);
  }
  const Bytes datagram = Datagram({kMarkerNumber, 9, 9});
  if (::send(socket.Get(), datagram.data(), datagram.size(), 0) != 12) ::_exit(4);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedPost,
                         testing::Values(RefusedCase{"another_user", PostAsAnotherUser},
                                         RefusedCase{"too_short",
                                                     [](const std::string& q) {
                                                       if (!SendRaw(q, Bytes(11, 0x43))) ::_exit(5);
                                                     }},
                                         RefusedCase{"too_long",
                                                     [](const std::string& q) {
                                                       if (!SendRaw(q, Bytes(13, 0x43))) ::_exit(5);
                                                     }},
                                         RefusedCase{"empty",
                                                     [](const std::string& q) {
                                                       if (!SendRaw(q, Bytes{})) ::_exit(5);
                                                     }}),
                         [](const testing::TestParamInfo<RefusedCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(MessageQueueTest, APostToAFullQueueDoesNotBlockAndAnEndedQueueIsRemoved) {
  // pid 1 never has a queue of its own here: the name is only that of a socket that never reads.
  const UniqueFd silent = BindSilentQueue(1);
  ASSERT_TRUE(silent.Valid());
  const std::string ended = MessageQueuePath(RuntimeDir(), 2);
  { ASSERT_TRUE(BindSilentQueue(2).Valid()); }  // bound and closed: its file stays
  ASSERT_TRUE(std::filesystem::exists(ended));

  constexpr int kPosts = 100;
  for (int i = 0; i < kPosts; ++i) ASSERT_TRUE(PostBroadcastMessage({7, 0, 0}));
  EXPECT_FALSE(std::filesystem::exists(ended));
  int held = 0;
  std::array<std::uint8_t, 16> buffer{};
  while (::recv(silent.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT) == 12) ++held;
  EXPECT_GT(held, 0);
  EXPECT_LT(held, kPosts);  // the rest was lost, not waited for
  ::unlink(MessageQueuePath(RuntimeDir(), 1).c_str());
}

TEST_F(MessageQueueTest, PeekTakesTheFirstOfARangeAndDispatchGoesToTheHandler) {
  for (std::uint32_t number : {5U, 10U, 15U, 10U, kMarkerNumber}) {
    ASSERT_TRUE(SendRaw(OwnQueuePath(), Datagram({number, number, 0})));
  }
  // Once the last one is in, the four before it are too.
  Message message;
  while (!PeekMessage(message, kMarkerNumber, kMarkerNumber)) {
    ASSERT_TRUE(WaitMessage(kGuardMs));
  }
  std::vector<std::uint32_t> taken;
  while (PeekMessage(message, 10, 20)) taken.push_back(message.number);
  EXPECT_EQ(taken, (std::vector<std::uint32_t>{10, 15, 10}));
  ASSERT_TRUE(PeekMessage(message, 0, 9));
  EXPECT_EQ(message.number, 5u);
  EXPECT_FALSE(PeekMessage(message, 0, 0xFFFFFFFF));

  static std::vector<Message> handled;
  handled.clear();
  DispatchMessage({1, 2, 3});  // no handler: dropped
  SetMessageHandler([](const Message& m) { handled.push_back(m); });
  DispatchMessage({4, 5, 6});
  SetMessageHandler(nullptr);
  DispatchMessage({7, 8, 9});
  EXPECT_EQ(handled, (std::vector<Message>{{4, 5, 6}}));
}

// A port thread that hands work to the thread that made it, as the event watcher does.
class HandingThread : public Thread {
 public:
  explicit HandingThread(std::function<void()> work) : work_(std::move(work)) {}
  ~HandingThread() override {
    Terminate();
    WaitFor();
  }

 protected:
  void Execute() override { Synchronize(work_); }

 private:
  std::function<void()> work_;
};

TEST_F(MessageQueueTest, TheWaitServesTheHandOffsOfThePortThreads) {
  const std::thread::id waiter = std::this_thread::get_id();
  std::thread::id ranOn;
  // The hand-off posts the message that ends the wait, so the wait ends only if it served it.
  HandingThread port([&] {
    ranOn = std::this_thread::get_id();
    SendRaw(OwnQueuePath(), Datagram({3, 0, 0}));
  });
  port.Resume();
  EXPECT_TRUE(WaitMessage(kGuardMs));
  EXPECT_EQ(ranOn, waiter);
}

TEST_F(MessageQueueTest, ListShowsLiveQueuesWithTheirProgram) {
  // A second live queue: a socket under the name of a child process that only waits.
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char done = 0;
    [[maybe_unused]] ssize_t r = ::read(release[0], &done, 1);
    ::_exit(0);
  }
  const UniqueFd childQueue = BindSilentQueue(child);
  ASSERT_TRUE(childQueue.Valid());
  { ASSERT_TRUE(BindSilentQueue(3).Valid()); }  // an ended queue
  // The whole name, which the test program's is, beyond the kernel's 15-character short name.
  const std::string ownName = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  ASSERT_GT(ownName.size(), 15U);

  const auto owners = ListMessageQueues();
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  ::waitpid(child, nullptr, 0);
  ::unlink(MessageQueuePath(RuntimeDir(), child).c_str());
  for (int fd : release) ::close(fd);

  ASSERT_TRUE(owners);
  std::vector<pid_t> pids;
  for (const QueueOwner& owner : *owners) {
    pids.push_back(owner.pid);
    EXPECT_EQ(owner.program, ownName) << owner.pid;  // the child is a copy of this program
  }
  EXPECT_EQ(pids, (std::vector<pid_t>{std::min(::getpid(), child), std::max(::getpid(), child)}));
  EXPECT_FALSE(std::filesystem::exists(MessageQueuePath(RuntimeDir(), 3)));
}

TEST_F(MessageQueueTest, ListShowsThePublishedIdentifierUntilTheQueueCloses) {
  const auto ownListed = [] {
    const auto owners = ListMessageQueues();
    const auto own = std::find_if(owners->begin(), owners->end(),
                                  [](const QueueOwner& owner) { return owner.pid == ::getpid(); });
    return own != owners->end() ? std::optional(*own) : std::nullopt;
  };
  ASSERT_TRUE(ownListed());
  EXPECT_EQ(ownListed()->identifier, std::nullopt);  // nothing published yet
  for (const std::uint32_t identifier : {31337U, 0xFFFFFFFFU, 0U}) {
    ASSERT_TRUE(PublishQueueIdentifier(identifier));
    EXPECT_EQ(ownListed()->identifier, identifier);
  }
  const std::string note = RuntimeDir() + "/" + std::to_string(::getpid()) + ".id";
  EXPECT_TRUE(std::filesystem::exists(note));
  CloseMessageQueue();
  EXPECT_FALSE(std::filesystem::exists(note));
  EXPECT_FALSE(PublishQueueIdentifier(1));  // no queue, no note
}

// Another user must not even reach the socket, whatever the umask the program runs under (a
// wide one would let others post, a narrow one would keep out the user's own supervisor).
TEST_F(MessageQueueTest, TheSocketIsReadableAndWritableByItsOwnerAloneWhateverTheUmask) {
  for (const mode_t umask : {0022, 0277, 0000}) {
    CloseMessageQueue();
    const mode_t saved = ::umask(umask);
    std::string problem;
    const bool created = CreateMessageQueue(&problem);
    ::umask(saved);
    ASSERT_TRUE(created) << problem;
    struct stat status {};
    ASSERT_EQ(::stat(OwnQueuePath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << "umask " << std::oct << std::showbase << umask;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "posting as another user needs root";
  // The queue made last, under umask 0, is closed to another user's posts even in a directory
  // that others may enter (one the user made 0755, which the check lets pass).
  ASSERT_EQ(::chmod(RuntimeDir().c_str(), 0755), 0);
  const std::string queue = OwnQueuePath();
  const int status = InChild([&queue] {
    const bool sent = ::setgid(kOtherUser) == 0 && ::setuid(kOtherUser) == 0 &&
                      SendRaw(queue, Datagram({kMarkerNumber, 9, 9}));
    return sent ? 1 : 0;
  });
  ASSERT_EQ(::chmod(RuntimeDir().c_str(), 0700), 0);
  EXPECT_EQ(status, 0);
}

TEST_F(MessageQueueTest, ClosingRemovesTheSocket) {
  ASSERT_TRUE(std::filesystem::exists(OwnQueuePath()));
  CloseMessageQueue();
  EXPECT_FALSE(HasMessageQueue());
  EXPECT_FALSE(std::filesystem::exists(OwnQueuePath()));
  EXPECT_FALSE(WaitMessage(0));
}

}  // namespace
}  // namespace platform
