// Windows published by class and title and found through their sockets,
// within one process and from another process.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/environment.h"
#include "platform/ui/ui.h"
#include "tests/support/TestSupport.h"

namespace {

// The class name becomes a file name inside the windows directory, so a class can have one
// published window at a time and must be usable as a single path component.
std::string SocketPathOf(const std::string& className) { return GetRuntimeDirectory() + "/windows/" + className; }

TEST(WindowDirectoryTest, PublishedWindowIsFoundByClassAndTitle) {
  HWND window = PublishWindow("TEST_WND_CLASS", "Test Title");
  ASSERT_NE(window, nullptr) << GetLastError();
  EXPECT_TRUE(testsupport::FileExists(SocketPathOf("TEST_WND_CLASS")));
  EXPECT_EQ(FindWindowA("TEST_WND_CLASS", "Test Title"), window);
  // A null argument matches anything, while a given title must match exactly, including case.
  EXPECT_EQ(FindWindowA("TEST_WND_CLASS", nullptr), window);
  EXPECT_EQ(FindWindowA(nullptr, "Test Title"), window);
  EXPECT_EQ(FindWindowA("TEST_WND_CLASS", "Test title"), nullptr);
  EXPECT_EQ(FindWindowA("TEST_WND_CLASS", ""), nullptr);
  EXPECT_EQ(FindWindowA("OTHER_CLASS", nullptr), nullptr);

  // The class alone decides: a different title does not make room for a second window.
  EXPECT_EQ(PublishWindow("TEST_WND_CLASS", "Second"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  WithdrawWindow(window);
  EXPECT_FALSE(testsupport::FileExists(SocketPathOf("TEST_WND_CLASS")));
  EXPECT_EQ(FindWindowA("TEST_WND_CLASS", nullptr), nullptr);
  HWND again = PublishWindow("TEST_WND_CLASS", "Again");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(FindWindowA("TEST_WND_CLASS", "Again"), again);
  WithdrawWindow(again);
}

TEST(WindowDirectoryTest, BadClassNamesAreRefused) {
  // An empty name and one with a slash are no file name below the directory, and 200 characters
  // exceed the 108 bytes that a Unix socket address holds for its path on Linux.
  for (const std::string& name : {std::string(), std::string("a/b"), std::string(200, 'C')}) {
    EXPECT_EQ(PublishWindow(name.c_str(), "t"), nullptr) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << name;
    EXPECT_EQ(FindWindowA(name.c_str(), nullptr), nullptr) << name;
  }
}

// A child process that publishes a window, reports it on a pipe, and waits
// for a byte on another pipe before it withdraws the window and exits.
struct PublisherT {
  pid_t pid = -1;
  int toParent = -1;
  int toChild = -1;
};

// Waits at most ten seconds. A closed other end counts as readable too, so callers that need data
// must check the read's count.
bool WaitReadable(int descriptor) {
  pollfd wait = {descriptor, POLLIN, 0};
  return poll(&wait, 1, 10000) == 1;
}

PublisherT StartPublisher(const char* className, const char* title) {
  int up[2], down[2];
  if (pipe(up) != 0 || pipe(down) != 0) abort();
  PublisherT publisher;
  publisher.pid = fork();
  // The child leaves through _exit, so it does not return into the test that forked it. Its wait
  // for the parent's byte has the ten-second limit, which matters because its own copy of down[1]
  // keeps end-of-file from coming.
  if (publisher.pid == 0) {
    HWND window = PublishWindow(className, title);
    char byte = window ? 'y' : 'n';
    if (write(up[1], &byte, 1) != 1) _exit(2);
    if (WaitReadable(down[0])) (void)!read(down[0], &byte, 1);
    WithdrawWindow(window);
    _exit(0);
  }
  // With the parent's copy of the write end closed, PublisherReady reads end-of-file if the child
  // dies early.
  close(up[1]);
  close(down[0]);
  publisher.toParent = up[0];
  publisher.toChild = down[1];
  return publisher;
}

bool PublisherReady(const PublisherT& publisher) {
  char byte = 0;
  return WaitReadable(publisher.toParent) && read(publisher.toParent, &byte, 1) == 1 && byte == 'y';
}

int FinishPublisher(PublisherT* publisher, bool kill) {
  if (kill) ::kill(publisher->pid, SIGKILL);
  (void)!write(publisher->toChild, "x", 1);
  int status = 0;
  // Waiting for the exit means that the window is withdrawn, or its process dead, before the
  // caller looks for it.
  waitpid(publisher->pid, &status, 0);
  close(publisher->toParent);
  close(publisher->toChild);
  return status;
}

TEST(WindowDirectoryTest, WindowOfAnotherProcessIsFoundWhileItIsPublished) {
  PublisherT publisher = StartPublisher("QUILLMERE_WND_CLASS", "Quillmere");
  ASSERT_TRUE(PublisherReady(publisher));
  HWND found = FindWindowA("QUILLMERE_WND_CLASS", "Quillmere");
  EXPECT_NE(found, nullptr);
  EXPECT_EQ(FindWindowA("QUILLMERE_WND_CLASS", nullptr), found);  // one handle per remote window
  EXPECT_EQ(FindWindowA("QUILLMERE_WND_CLASS", "Quillmere Setup"), nullptr);
  EXPECT_EQ(PublishWindow("QUILLMERE_WND_CLASS", "Quillmere"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(FinishPublisher(&publisher, false), 0);
  EXPECT_EQ(FindWindowA("QUILLMERE_WND_CLASS", nullptr), nullptr);
}

TEST(WindowDirectoryTest, SocketOfADeadProcessIsNoWindowAndIsReplaced) {
  PublisherT publisher = StartPublisher("STALE_CLASS", "Stale");
  ASSERT_TRUE(PublisherReady(publisher));
  FinishPublisher(&publisher, true);
  // SIGKILL gave the child no chance to withdraw, so the socket file remains while nothing answers
  // on it; the file's existence alone is no proof of a window.
  EXPECT_TRUE(testsupport::FileExists(SocketPathOf("STALE_CLASS")));
  EXPECT_EQ(FindWindowA("STALE_CLASS", nullptr), nullptr);
  HWND window = PublishWindow("STALE_CLASS", "Fresh");
  ASSERT_NE(window, nullptr) << GetLastError();
  EXPECT_EQ(FindWindowA("STALE_CLASS", "Fresh"), window);
  WithdrawWindow(window);
}

}  // namespace
