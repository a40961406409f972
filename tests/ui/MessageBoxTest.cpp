// Headless message boxes: the record, the default answers, the responder,
// standard error, and boxes shown from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/headless.h"

namespace {

// The responder and the event record outlive a single test, so both are reset before each one. The
// responder is also removed afterwards, because the tests' lambdas refer to local variables that
// are gone once the test returns.
class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMessageBoxResponder(nullptr);
    TakeUiEvents();
  }
  void TearDown() override { SetMessageBoxResponder(nullptr); }
};

// Unless a responder answers, a box with a Cancel button gives IDCANCEL, a Yes/No box gives IDNO
// and a plain one IDOK. The icon and default-button bits do not change that.
TEST_F(MessageBoxTest, DefaultAnswersFollowTheButtons) {
  struct Case {
    UINT type;
    int answer;
  } cases[] = {
      {MB_OK | MB_ICONERROR, IDOK},          {MB_OKCANCEL, IDCANCEL},
      {MB_YESNO | MB_ICONQUESTION, IDNO},    {MB_YESNOCANCEL, IDCANCEL},
      {MB_RETRYCANCEL | MB_DEFBUTTON2, IDCANCEL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", c.type), c.answer) << std::hex << c.type;
    EXPECT_EQ(CenteredMessageBox(nullptr, "text", "caption", c.type), c.answer) << std::hex << c.type;
  }
  std::vector<_UiEvent> events = TakeUiEvents();
  // Each case shows two boxes, one per function, so event i belongs to case i / 2: events 4 and 5
  // are the Yes/No box. The recorded style keeps all the bits passed in.
  ASSERT_EQ(events.size(), 2 * std::size(cases));
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, "messagebox");
    EXPECT_EQ(events[i].style, cases[i / 2].type);
    EXPECT_EQ(events[i].answer, cases[i / 2].answer);
  }
  EXPECT_TRUE(TakeUiEvents().empty());
}

TEST_F(MessageBoxTest, ResponderSeesTheBoxAndChoosesTheAnswer) {
  std::vector<_UiEvent> seen;
  // The answer is passed on as it is, without regard to the buttons: the second box has only an OK
  // button and still returns IDYES.
  SetMessageBoxResponder([&](const _UiEvent& shown) {
    seen.push_back(shown);
    return shown.caption == "Retry?" ? IDRETRY : IDYES;
  });
  EXPECT_EQ(MessageBoxA(nullptr, "Try again", "Retry?", MB_RETRYCANCEL), IDRETRY);
  EXPECT_EQ(CenteredMessageBox(nullptr, "Line one\nline two", "Some Error", MB_ICONINFORMATION), IDYES);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].caption, "Some Error");
  EXPECT_EQ(seen[1].text, "Line one\nline two");
  EXPECT_EQ(seen[1].style, static_cast<UINT>(MB_ICONINFORMATION));

  std::vector<_UiEvent> events = TakeUiEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].answer, IDRETRY);
  EXPECT_EQ(events[1].answer, IDYES);

  // Without a responder the default for the buttons applies again, here IDNO.
  SetMessageBoxResponder(nullptr);
  EXPECT_EQ(MessageBoxA(nullptr, "t", "c", MB_YESNO), IDNO);
}

TEST_F(MessageBoxTest, PrintsCaptionAndTextToStandardError) {
  ::testing::internal::CaptureStderr();
  MessageBoxA(nullptr, "Quillmere was unable to contact the Quillmere driver.", "Quillmere Driver Missing",
              MB_ICONERROR);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The box is written as one line: caption, colon, space, text and a line end.
  EXPECT_NE(err.find("Quillmere Driver Missing: Quillmere was unable to contact the Quillmere driver.\n"),
            std::string::npos)
      << err;
}

TEST_F(MessageBoxTest, BoxesFromSeveralThreadsAreAllRecordedAndAnswered) {
  // The counters are atomic because the boxes are shown, and may be answered, on eight threads at
  // once.
  std::atomic<int> answered{0};
  std::atomic<int> asked{0};
  SetMessageBoxResponder([&](const _UiEvent& shown) {
    ++asked;
    // IDNO is also the default for these buttons, so the answers alone would not prove that the
    // responder ran; the count of calls does.
    return shown.caption.rfind("box ", 0) == 0 ? IDNO : IDYES;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &answered] {
      for (int i = 0; i < 25; ++i) {
        std::string caption = "box " + std::to_string(t) + "." + std::to_string(i);
        if (MessageBoxA(nullptr, "text", caption.c_str(), MB_YESNO) == IDNO) ++answered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), 200);
  EXPECT_EQ(asked.load(), 200);
  // Each caption is unique, such as "box 3.17", so 8 times 25 distinct captions show that no
  // record was lost or overwritten. They are taken on the main thread, after the join, so the
  // record is shared by all threads.
  std::set<std::string> captions;
  for (const _UiEvent& event : TakeUiEvents()) captions.insert(event.caption);
  EXPECT_EQ(captions.size(), 200u);
}

}  // namespace
