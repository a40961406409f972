// Windows, message queues and timers: messages posted from other threads and
// from another process, messages sent across threads, timers, and the close
// sequence that ends a message loop.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "platform/ui/ui.h"

namespace {

const char kClassName[] = "QUILLMERE_TEST_CLASS";
const UINT_PTR kFailsafeTimer = 999;
const UINT kFailsafeMs = 10000;
// Distinct from the 0 that WM_DESTROY posts, so a test can tell a loop that hung from one that
// ended normally.
const int kFailsafeExit = 99;

// What a test window saw, and how it answers; carried in GWLP_USERDATA.
struct RecorderT {
  std::vector<MSG> seen;
  DWORD lastThread = 0;
  std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)> answer;  // may be empty
};

// The recorder arrives through lpCreateParams and is stored at WM_NCCREATE, before the lookup, so
// that this first message is recorded too. A message is recorded before it is answered, and the
// failsafe timer and WM_DESTROY are handled ahead of answer: a test's own function sees neither
// and cannot keep the loop from ending. The recorder must outlive the window.
LRESULT RecordMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* recorder = reinterpret_cast<RecorderT*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  // Reached with a null recorder when the window was made without one; such a window gets default
  // handling and posts no quit when it is destroyed.
  if (!recorder) return DefWindowProcA(window, message, wParam, lParam);
  recorder->seen.push_back(MSG{window, message, wParam, lParam, 0, {0, 0}});
  recorder->lastThread = GetCurrentThreadId();
  if (message == WM_TIMER && wParam == kFailsafeTimer) {
    PostQuitMessage(kFailsafeExit);
    return 0;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  if (recorder->answer) return recorder->answer(window, message, wParam, lParam);
  return DefWindowProcA(window, message, wParam, lParam);
}

void RegisterTestClass(const char* className = kClassName) {
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = RecordMessage;
  windowClass.cbWndExtra = 16;
  windowClass.lpszClassName = className;
  // A class left over from an earlier test is accepted, since it was registered with the same
  // procedure; another error fails the test. ASSERT_EQ needs the function to return void.
  if (!RegisterClassA(&windowClass)) {
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
  }
}

HWND MakeTestWindow(RecorderT* recorder, const char* className = kClassName, const char* title = "Test") {
  RegisterTestClass(className);
  return CreateWindowExA(0, className, title, 0, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, nullptr, nullptr, nullptr,
                         recorder);
}

// Runs the calling thread's loop until WM_QUIT; its code, or kFailsafeExit
// when the loop ran for kFailsafeMs without ending.
int RunLoop(HWND window) {
  // The timer needs a window with a recorder, because RecordMessage turns its tick into the quit
  // with kFailsafeExit. It dies with the window when the loop ends normally.
  SetTimer(window, kFailsafeTimer, kFailsafeMs, nullptr);
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  return static_cast<int>(message.wParam);
}

std::vector<UINT> Ids(const RecorderT& recorder) {
  std::vector<UINT> ids;
  for (const MSG& message : recorder.seen) ids.push_back(message.message);
  return ids;
}

TEST(WindowMessageTest, CloseDestroysTheWindowAndEndsTheLoop) {
  RecorderT recorder;
  HWND window = MakeTestWindow(&recorder, kClassName, "Closing");
  ASSERT_NE(window, nullptr) << GetLastError();
  EXPECT_EQ(Ids(recorder), (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
  EXPECT_TRUE(IsWindow(window));
  EXPECT_EQ(FindWindowA(kClassName, "Closing"), window);
  EXPECT_EQ(GetWindowLongPtrA(window, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&recorder));
  // An 8 byte value at offset 8 fills bytes 8 to 15, the last of the 16 extra bytes; the call
  // returns the value it replaces, here the initial 0.
  EXPECT_EQ(SetWindowLongPtrA(window, 8, 77), 0);
  EXPECT_EQ(GetWindowLongPtrA(window, 8), 77);
  EXPECT_EQ(GetWindowLongPtrA(window, 9), 0);  // would pass the 16 extra bytes
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // Only the owning thread destroys a window.
  BOOL destroyedElsewhere = TRUE;
  DWORD error = 0;
  // The last error is kept per thread, so it is read inside the thread that got it.
  std::thread([&] {
    destroyedElsewhere = DestroyWindow(window);
    error = GetLastError();
  }).join();
  EXPECT_FALSE(destroyedElsewhere);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));

  recorder.seen.clear();
  ASSERT_TRUE(PostMessageA(window, WM_CLOSE, 0, 0));
  EXPECT_EQ(RunLoop(window), 0);
  // Default handling of WM_CLOSE destroys the window, RecordMessage answers WM_DESTROY with a quit
  // code of 0, and WM_NCDESTROY comes last. Both destroy messages are sent directly, so they are
  // recorded before the loop sees WM_QUIT.
  EXPECT_EQ(Ids(recorder), (std::vector<UINT>{WM_CLOSE, WM_DESTROY, WM_NCDESTROY}));
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(FindWindowA(kClassName, nullptr), nullptr);
  EXPECT_FALSE(PostMessageA(window, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(SendMessageA(window, WM_USER, 0, 0), 0);
  EXPECT_EQ(SetTimer(window, 1, 100, nullptr), 0u);
  MSG message;
  EXPECT_EQ(GetMessageA(&message, window, 0, 0), -1);
}

// A subclass procedure answers one message itself and hands the rest on.
WNDPROC gPreviousProcedure = nullptr;
// gPreviousProcedure must be set before a message reaches this procedure; the test sets it on the
// window's own thread, between the swap and the first send.
LRESULT AnswerNine(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER + 9) return 5;
  return CallWindowProcA(gPreviousProcedure, window, message, wParam, lParam);
}

// A thread may still hold the handle of a window another thread destroyed
// (the progress window's, say): no later window may take that handle over.
TEST(WindowMessageTest, AHandleOfADestroyedWindowNeverNamesALaterOne) {
  RecorderT recorder;
  HWND gone = MakeTestWindow(&recorder, kClassName, "Gone");
  ASSERT_NE(gone, nullptr);
  ASSERT_TRUE(DestroyWindow(gone));
  std::vector<HWND> later;
  // The 64 new windows give a freed handle many chances to be handed out again.
  for (int i = 0; i < 64; ++i) {
    RecorderT* quiet = nullptr;  // no recorder: default handling
    later.push_back(MakeTestWindow(quiet, kClassName, "Later"));
    ASSERT_NE(later.back(), nullptr);
  }
  for (HWND window : later) EXPECT_NE(window, gone);
  EXPECT_FALSE(IsWindow(gone));
  for (HWND window : later) DestroyWindow(window);
  MSG left;  // the quit that the first window's WM_DESTROY posted
  for (int i = 0; i < 100 && PeekMessageA(&left, nullptr, 0, 0, PM_REMOVE); ++i) {
  }
}

TEST(WindowMessageTest, SubclassedWindowKeepsItsOldProcedureBehind) {
  RecorderT recorder;
  recorder.answer = [](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    return message == WM_USER + 8 ? 8 : DefWindowProcA(window, message, wParam, lParam);
  };
  HWND window = MakeTestWindow(&recorder);
  ASSERT_NE(window, nullptr);
  gPreviousProcedure =
      reinterpret_cast<WNDPROC>(SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(AnswerNine)));
  EXPECT_EQ(gPreviousProcedure, &RecordMessage);
  EXPECT_EQ(SendMessageA(window, WM_USER + 9, 0, 0), 5);
  EXPECT_EQ(SendMessageA(window, WM_USER + 8, 0, 0), 8);
  EXPECT_EQ(recorder.seen.back().message, WM_USER + 8);  // the nine never reached it
  // The destruction runs through AnswerNine into RecordMessage, which posts the quit taken below;
  // left in the queue, it would end the next loop on this thread at once.
  EXPECT_TRUE(DestroyWindow(window));
  MSG quit;
  EXPECT_TRUE(PeekMessageA(&quit, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(quit.message, WM_QUIT);
}

// A class's icon is the registered one until it is set through any window
// of the class, and then every window of the class has the new one.
TEST(WindowMessageTest, TheClassIconIsSharedByTheClassesWindows) {
  WNDCLASSA iconic = {};
  iconic.lpfnWndProc = RecordMessage;
  iconic.hIcon = reinterpret_cast<HICON>(static_cast<uintptr_t>(5));
  iconic.lpszClassName = "QUILLMERE_ICON_CLASS";
  ASSERT_NE(RegisterClassA(&iconic), 0);
  RecorderT first, second, other;
  HWND one = CreateWindowExA(0, iconic.lpszClassName, "One", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, &first);
  HWND two = CreateWindowExA(0, iconic.lpszClassName, "Two", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, &second);
  HWND elsewhere = MakeTestWindow(&other);
  ASSERT_TRUE(one && two && elsewhere);
  EXPECT_EQ(GetClassLongPtrA(two, GCLP_HICON), 5u);
  EXPECT_EQ(SetClassLongPtrA(one, GCLP_HICON, 7), 5u);
  EXPECT_EQ(GetClassLongPtrA(two, GCLP_HICON), 7u);
  EXPECT_EQ(GetClassLongPtrA(elsewhere, GCLP_HICON), 0u);  // another class: none registered
  // 0 is also a valid result, as the line before shows, so the error is cleared first to prove
  // that the failure set it.
  SetLastError(0);
  EXPECT_EQ(GetClassLongPtrA(one, -999), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  for (HWND window : {one, two, elsewhere}) {
    EXPECT_TRUE(DestroyWindow(window));
  }
  EXPECT_EQ(SetClassLongPtrA(one, GCLP_HICON, 9), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  MSG quit;
  while (PeekMessageA(&quit, nullptr, 0, 0, PM_REMOVE)) {
  }
  // Unregistering works once the class has no windows left, and it lets the ASSERT on
  // RegisterClassA hold if the test is repeated in one process.
  EXPECT_TRUE(UnregisterClassA(iconic.lpszClassName, nullptr));
}

TEST(WindowMessageTest, RefusedClassesAndWindows) {
  RegisterTestClass();
  WNDCLASSA again = {};
  again.lpfnWndProc = RecordMessage;
  again.lpszClassName = kClassName;
  EXPECT_EQ(RegisterClassA(&again), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
  again.lpfnWndProc = nullptr;
  again.lpszClassName = "NO_PROCEDURE";
  EXPECT_EQ(RegisterClassA(&again), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  EXPECT_EQ(CreateWindowExA(0, "NOT_REGISTERED", "x", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));

  // A procedure that answers -1 to WM_CREATE refuses its window.
  RecorderT refusing;
  refusing.answer = [](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    return message == WM_CREATE ? -1 : DefWindowProcA(window, message, wParam, lParam);
  };
  EXPECT_EQ(MakeTestWindow(&refusing, kClassName, "Refused"), nullptr);
  // The window fails after it came into being, so it is taken down in the usual way: its procedure
  // gets WM_DESTROY and WM_NCDESTROY although the caller gets no handle.
  EXPECT_EQ(Ids(refusing), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
  EXPECT_EQ(FindWindowA(kClassName, nullptr), nullptr);
  MSG quit;
  EXPECT_TRUE(PeekMessageA(&quit, nullptr, 0, 0, PM_REMOVE));  // the WM_DESTROY's quit
  EXPECT_EQ(quit.message, WM_QUIT);

  EXPECT_FALSE(PostThreadMessageA(0x7FFFFFFF, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
  EXPECT_FALSE(PeekMessageA(&quit, nullptr, 0, 0, PM_REMOVE));
  EXPECT_DEATH(GetMessageA(nullptr, nullptr, 0, 0), "");
}

TEST(WindowMessageTest, PostsFromSeveralThreadsArriveInOrderPerSender) {
  const int kSenders = 4, kEach = 500;
  RecorderT recorder;
  int received = 0;
  recorder.answer = [&](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    // The range test comes first, so ++received counts the senders' messages alone. The last of
    // the 4 * 500 = 2000 destroys the window, which posts the quit and ends RunLoop.
    if (message >= WM_USER && message < WM_USER + kSenders && ++received == kSenders * kEach) {
      DestroyWindow(window);
    }
    return DefWindowProcA(window, message, wParam, lParam);
  };
  HWND window = MakeTestWindow(&recorder);
  ASSERT_NE(window, nullptr);
  std::vector<std::thread> senders;
  for (int sender = 0; sender < kSenders; ++sender) {
    // Captured by value: sender changes while the threads start, and a reference would let them
    // read another thread's number.
    senders.emplace_back([=] {
      for (int i = 0; i < kEach; ++i) PostMessageA(window, WM_USER + sender, i, -i);
    });
  }
  int code = RunLoop(window);
  // Joined before the assertion on code, because leaving the test with a joinable std::thread
  // terminates the process.
  for (std::thread& sender : senders) sender.join();
  ASSERT_EQ(code, 0);
  std::vector<int> next(kSenders, 0);
  for (const MSG& message : recorder.seen) {
    if (message.message < WM_USER || message.message >= WM_USER + kSenders) continue;
    // Messages of different senders may interleave freely, so each sender has a counter of its
    // own; wParam i and lParam -i must both follow it.
    int& expected = next[message.message - WM_USER];
    EXPECT_EQ(message.wParam, static_cast<WPARAM>(expected));
    EXPECT_EQ(message.lParam, -static_cast<LPARAM>(expected));
    ++expected;
  }
  EXPECT_EQ(next, std::vector<int>(kSenders, kEach));
  EXPECT_EQ(recorder.lastThread, GetCurrentThreadId());
}

TEST(WindowMessageTest, SendMessageAcrossThreadsReturnsTheProcedureResult) {
  alarm(60);  // a send that is never answered ends the test process
  // The worker's own window answers while the worker waits in SendMessageA.
  std::atomic<HWND> workerWindow{nullptr};
  RecorderT workerRecorder;
  workerRecorder.answer = [](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (message == WM_USER + 3) return static_cast<LRESULT>(wParam) * 2;
    return DefWindowProcA(window, message, wParam, lParam);
  };
  RecorderT recorder;
  recorder.answer = [&](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (message == WM_USER + 1) return static_cast<LRESULT>(wParam) + lParam;
    // Runs on the main thread while the worker is blocked in its own send. The send back works
    // because a thread waiting in SendMessageA still answers messages sent to its windows;
    // otherwise both would wait for each other. For wParam 3 the worker answers 3 * 2 = 6, and
    // nested becomes 7.
    if (message == WM_USER + 2) return SendMessageA(workerWindow, WM_USER + 3, wParam, 0) + 1;
    return DefWindowProcA(window, message, wParam, lParam);
  };
  HWND window = MakeTestWindow(&recorder, kClassName, "Main");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(SendMessageA(window, WM_USER + 1, 40, 2), 42);  // same thread: a direct call

  LRESULT sum = 0, nested = 0;
  DWORD workerThread = 0;
  std::thread worker([&] {
    workerThread = GetCurrentThreadId();
    workerWindow = MakeTestWindow(&workerRecorder, kClassName, "Worker");
    if (!workerWindow) ADD_FAILURE() << "no worker window";
    sum = SendMessageA(window, WM_USER + 1, 20, 22);
    nested = SendMessageA(window, WM_USER + 2, 3, 0);
    // Posted after both sends have returned, so the loop is still running while they need it. A
    // window belongs to its thread, so the worker destroys its own one itself.
    PostMessageA(window, WM_CLOSE, 0, 0);
    DestroyWindow(workerWindow);
  });
  int code = RunLoop(window);
  worker.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(sum, 42);
  EXPECT_EQ(nested, 7);
  EXPECT_EQ(recorder.lastThread, GetCurrentThreadId());
  EXPECT_EQ(workerRecorder.lastThread, workerThread);
  alarm(0);
}

TEST(WindowMessageTest, TimersFireUntilKilled) {
  const UINT_PTR kFast = 5, kSlow = 6;
  RecorderT recorder;
  int fast = 0, slow = 0, fastAfterKill = 0;
  recorder.answer = [&](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (message != WM_TIMER) return DefWindowProcA(window, message, wParam, lParam);
    // The slow timer starts when the fast one is killed, so a fast tick seen after a slow one
    // would have outlived its KillTimer.
    if (wParam == kFast && slow > 0) ++fastAfterKill;
    if (wParam == kFast && ++fast == 3) {
      EXPECT_TRUE(KillTimer(window, kFast));
      EXPECT_FALSE(KillTimer(window, kFast));
      SetTimer(window, kSlow, 30, nullptr);
    }
    if (wParam == kSlow && ++slow == 3) DestroyWindow(window);
    return 0;
  };
  HWND window = MakeTestWindow(&recorder);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(SetTimer(window, kFast, 10, nullptr), kFast);
  ASSERT_EQ(RunLoop(window), 0);
  EXPECT_EQ(fast, 3);
  EXPECT_EQ(slow, 3);
  EXPECT_EQ(fastAfterKill, 0);
}

// A timer procedure is called for its own timer; a WM_TIMER posted with the
// same id and procedure is not a timer and calls nothing.
std::atomic<int> gTimerProcedureCalls{0};
void CountTimer(HWND, UINT message, UINT_PTR, DWORD) {
  if (message == WM_TIMER) ++gTimerProcedureCalls;
}

TEST(WindowMessageTest, TimerProceduresRunOnlyForRealTimers) {
  RecorderT recorder;
  HWND window = MakeTestWindow(&recorder);
  ASSERT_NE(window, nullptr);
  // This message has the form of a real tick, with the procedure's address in lParam, yet no timer
  // 7 has been set. It goes to the dispatcher directly, and CountTimer must stay uncalled.
  MSG message = {window, WM_TIMER, 7, reinterpret_cast<LPARAM>(&CountTimer), 0, {0, 0}};
  EXPECT_EQ(DispatchMessageA(&message), 0);
  EXPECT_EQ(gTimerProcedureCalls, 0);
  ASSERT_EQ(SetTimer(window, 7, 10, CountTimer), 7u);
  recorder.answer = [&](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; };
  // The count is bounded so that other messages cannot keep the test here forever, and the loop
  // stops at the first call, which is why exactly 1 is expected.
  for (int i = 0; i < 1000 && gTimerProcedureCalls == 0; ++i) {
    ASSERT_TRUE(GetMessageA(&message, nullptr, 0, 0));
    DispatchMessageA(&message);
  }
  EXPECT_EQ(gTimerProcedureCalls, 1);
  EXPECT_EQ(message.message, WM_TIMER);
  EXPECT_EQ(message.wParam, 7u);
  EXPECT_TRUE(DestroyWindow(window));
  ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(message.message, WM_QUIT);
}

TEST(WindowMessageTest, ThreadMessagesAndWindowsOfEndedThreads) {
  RecorderT recorder;
  std::atomic<DWORD> workerThread{0};
  HANDLE ready = CreateEvent(true, false);
  MSG got = {};
  std::thread worker([&] {
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
    // Published after the peek, since a post to a thread without a queue fails.
    workerThread = GetCurrentThreadId();
    HWND window = MakeTestWindow(&recorder, kClassName, "Left behind");
    ASSERT_NE(window, nullptr);
    SetTimer(window, kFailsafeTimer, kFailsafeMs, nullptr);
    // Signalled last, when the queue, the thread id and the window all exist; the main thread
    // relies on them right after the wait.
    SetEvent(ready);
    // Until the first thread message (or the failsafe's WM_QUIT).
    while (GetMessageA(&got, nullptr, 0, 0) > 0 && got.hwnd) DispatchMessageA(&got);
  });
  ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
  EXPECT_NE(FindWindowA(kClassName, "Left behind"), nullptr);
  EXPECT_TRUE(PostThreadMessageA(workerThread, WM_APP + 5, 11, 12));
  // After the join the main thread may read got and recorder, which the worker wrote without a
  // lock.
  worker.join();
  CloseHandle(ready);
  // A thread message carries no window, and the null hwnd is what ended the worker's loop.
  EXPECT_EQ(got.hwnd, nullptr);
  EXPECT_EQ(got.message, WM_APP + 5);
  EXPECT_EQ(got.wParam, 11u);
  EXPECT_EQ(got.lParam, 12);
  // The thread's end destroyed its window.
  ASSERT_GE(recorder.seen.size(), 2u);
  EXPECT_EQ(recorder.seen[recorder.seen.size() - 2].message, WM_DESTROY);
  EXPECT_EQ(recorder.seen.back().message, WM_NCDESTROY);
  EXPECT_EQ(FindWindowA(kClassName, nullptr), nullptr);
  EXPECT_FALSE(PostThreadMessageA(workerThread, WM_APP, 0, 0));
}

// Another process's main window, reached by class and title: posted
// messages arrive in its loop with their wParam and lParam, and WM_CLOSE
// ends it.
bool WaitReadable(int descriptor) {
  pollfd wait = {descriptor, POLLIN, 0};
  return poll(&wait, 1, 10000) == 1;
}

const UINT kTrayMessage = WM_APP + 100;
// Uses the upper 32 bits as well, so a value cut to 32 bits on its way between processes would be
// noticed.
const WPARAM kWide = static_cast<WPARAM>(0xFEDCBA9876543210ull);

TEST(WindowMessageTest, MessagesPostedFromAnotherProcessArriveInItsLoop) {
  int up[2];
  ASSERT_EQ(pipe(up), 0);
  // Expectations in the forked child would not reach the parent's report, so the child answers
  // with its exit status: 0 for success, 2 without a window, 3 when the failsafe ended the loop, 4
  // for a wrong message list or wrong values.
  pid_t child = fork();
  if (child == 0) {
    RecorderT recorder;
    HWND window = MakeTestWindow(&recorder, "QUILLMERE_WND_CLASS", "Quillmere");
    if (write(up[1], window ? "y" : "n", 1) != 1 || !window) _exit(2);
    int code = RunLoop(window);
    bool ok = code == 0 && Ids(recorder) == std::vector<UINT>{WM_NCCREATE, WM_CREATE, kTrayMessage, WM_CLOSE,
                                                               WM_DESTROY, WM_NCDESTROY};
    // Indexing seen[2] relies on ok, which holds here when the list matched all six messages.
    ok = ok && recorder.seen[2].wParam == kWide && recorder.seen[2].lParam == -0x400;
    _exit(ok ? 0 : code == kFailsafeExit ? 3 : 4);
  }
  close(up[1]);
  char byte = 0;
  ASSERT_TRUE(WaitReadable(up[0]) && read(up[0], &byte, 1) == 1 && byte == 'y');
  close(up[0]);
  HWND found = FindWindowA("QUILLMERE_WND_CLASS", "Quillmere");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(FindWindowA("QUILLMERE_WND_CLASS", "Quillmere Setup"), nullptr);
  EXPECT_TRUE(IsWindow(found));
  // The send is dropped, not just unanswered: the child's expected list has one kTrayMessage, and
  // that is the one posted next.
  EXPECT_EQ(SendMessageA(found, kTrayMessage, 0, 0), 0);  // sending stays within a process
  EXPECT_TRUE(PostMessageA(found, kTrayMessage, kWide, -0x400));
  EXPECT_TRUE(PostMessageA(found, WM_CLOSE, 0, 0));
  int status = -1;
  // Once the child has been reaped its window is gone, and the failures expected below no longer
  // depend on timing.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(IsWindow(found));
  EXPECT_FALSE(PostMessageA(found, kTrayMessage, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(FindWindowA("QUILLMERE_WND_CLASS", nullptr), nullptr);
}

}  // namespace
