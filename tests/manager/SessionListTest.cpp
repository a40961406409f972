// The session list: its operations and its registry form, read back by a
// second list as the manager's next start would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Service/SessionList.h"
#include "platform/registry.h"

namespace {

// The subkey names under the saved sessions key, in enumeration order.
std::vector<std::string> StoredSubkeys() {
  std::vector<std::string> names;
  HKEY root = nullptr;
  // A missing key gives the same empty result as a key without subkeys, so a caller that must tell
  // them apart has to open the key itself.
  if (RegOpenKeyEx(HKEY_CURRENT_USER, kSessionsKeyPath, KEY_READ, &root) != ERROR_SUCCESS) return names;
  char name[300];
  for (DWORD i = 0;; ++i) {
    // The call takes the buffer size in this variable and returns the name's length in it, so it
    // is reset for each key; otherwise a short name would shrink the buffer offered for the next.
    DWORD size = sizeof name;
    if (RegEnumKeyEx(root, i, name, &size) != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  RegCloseKey(root);
  return names;
}

std::vector<std::string> NamesOf(SessionListT* list) {
  std::vector<std::string> names;
  for (int i = 0; i < list->SessionCount(); ++i) names.push_back(list->SessionAt(i)->GetName());
  return names;
}

SessionT* NewSession(const char* name, const char* server = "example.org") {
  SessionT* session = new SessionT();
  session->SetName(name);
  session->SetServer(server);
  return session;
}

class SessionListTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early. Some tests have emptied the list by then, so
  // DestroySessions has to accept an empty list.
  void TearDown() override { list_.DestroySessions(); }
  void Fill(const std::vector<const char*>& names) {
    for (const char* name : names) list_.AppendSession(NewSession(name));
  }
  SessionListT list_;
};

TEST_F(SessionListTest, FirstLoadCreatesTheKeyAndFindsNothing) {
  HKEY probe = nullptr;
  // Holds only if no earlier test has left the key behind: each test needs a registry of its own.
  ASSERT_NE(RegOpenKeyEx(HKEY_CURRENT_USER, kSessionsKeyPath, KEY_READ, &probe), ERROR_SUCCESS);
  list_.LoadSessions();
  EXPECT_EQ(list_.SessionCount(), 0);
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, kSessionsKeyPath, KEY_READ, &probe), ERROR_SUCCESS);
  RegCloseKey(probe);
}

TEST_F(SessionListTest, UnsavedDrivesLeaveGapsThatLoadingCloses) {
  Fill({"first", "transient", "third"});
  // A subkey is numbered by its position in the list, counting entries that are not saved:
  // positions 0 and 2 are written and 001 is skipped. After loading, "third" sits at index 1.
  list_.SessionAt(1)->SetSaveState(false);
  list_.SessionAt(2)->SetServer("third.example.org");
  list_.SaveSessions();
  EXPECT_EQ(StoredSubkeys(), (std::vector<std::string>{"Session 000", "Session 002"}));

  SessionListT loaded;
  loaded.LoadSessions();
  EXPECT_EQ(NamesOf(&loaded), (std::vector<std::string>{"first", "third"}));
  EXPECT_STREQ(loaded.SessionAt(1)->GetServer(), "third.example.org");
  // A list that holds entries is not loaded again.
  loaded.LoadSessions();
  EXPECT_EQ(loaded.SessionCount(), 2);
  loaded.DestroySessions();
}

TEST_F(SessionListTest, SavingReplacesEverySubkeyEvenWithoutAnEarlierLoad) {
  Fill({"a", "b", "c"});
  list_.SaveSessions();  // the key did not exist yet
  EXPECT_EQ(StoredSubkeys().size(), 3u);
  // Empties the list in memory but leaves the three stored subkeys, so the next save has to delete
  // 001 and 002 as well as rewrite 000.
  list_.DestroySessions();
  Fill({"only"});
  list_.SaveSessions();
  EXPECT_EQ(StoredSubkeys(), (std::vector<std::string>{"Session 000"}));
}

TEST_F(SessionListTest, LoadingFollowsTheNumbersPastThreeDigits) {
  HKEY root = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, kSessionsKeyPath, KEY_ALL_ACCESS, &root, nullptr), ERROR_SUCCESS);
  // Created out of order and with mixed widths. Sorted as text, "1000" would come before "999"; by
  // value the order is 2, 100, 999, 1000.
  for (const char* number : {"1000", "999", "100", "0002"}) {
    HKEY subkey = nullptr;
    std::string name = std::string("Session ") + number;
    ASSERT_EQ(RegCreateKeyEx(root, name.c_str(), KEY_ALL_ACCESS, &subkey, nullptr), ERROR_SUCCESS);
    SessionT session;
    session.SetName(number);
    session.SaveSession(subkey);
    RegCloseKey(subkey);
  }
  RegCloseKey(root);
  list_.LoadSessions();
  EXPECT_EQ(NamesOf(&list_), (std::vector<std::string>{"0002", "100", "999", "1000"}));
}

// The target is an index into the list before the entry is taken out: 0 to 3 puts A in front of D,
// giving B C A D. A target equal to the count, 4, appends, while a source of 4 is out of range.
// Moving an entry to its own index or the one after it changes nothing, nor does any index out of
// range.
TEST_F(SessionListTest, MoveInsertsBeforeTheEntryAtTheTarget) {
  struct Case {
    int from, to;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {3, 0, {"D", "A", "B", "C"}},
      {0, 3, {"B", "C", "A", "D"}},
      {0, 4, {"B", "C", "D", "A"}},
      {2, 1, {"A", "C", "B", "D"}},
      {1, 1, {"A", "B", "C", "D"}},
      {1, 2, {"A", "B", "C", "D"}},
      {4, 0, {"A", "B", "C", "D"}},
      {-1, 0, {"A", "B", "C", "D"}},
      {0, 5, {"A", "B", "C", "D"}},
      {0, -1, {"A", "B", "C", "D"}},
  };
  for (const Case& c : cases) {
    Fill({"A", "B", "C", "D"});
    list_.MoveSession(c.from, c.to);
    EXPECT_EQ(NamesOf(&list_), c.expected) << c.from << " -> " << c.to;
    list_.DestroySessions();
  }
}

TEST_F(SessionListTest, LookupsAndRemoval) {
  Fill({"Work", "home", "Work"});
  SessionT* shared = list_.SessionAt(1);
  list_.AppendSession(shared);  // the same drive twice
  // Of two equal names the first entry is found, and case has to match.
  EXPECT_EQ(list_.FindSessionByName("Work"), list_.SessionAt(0));
  EXPECT_EQ(list_.FindSessionByName("work"), nullptr);
  EXPECT_EQ(list_.FindSessionByName("Home"), nullptr);
  EXPECT_EQ(list_.SessionAt(-1), nullptr);
  // The second append made four entries, so 4 is the first index past the end.
  EXPECT_EQ(list_.SessionAt(4), nullptr);
  EXPECT_EQ(list_.IndexOfSession(shared), 1);

  // One call takes out both occurrences, at 1 and 3.
  list_.RemoveSession(shared);
  EXPECT_EQ(NamesOf(&list_), (std::vector<std::string>{"Work", "Work"}));
  EXPECT_EQ(list_.IndexOfSession(shared), -1);
  // Still alive for whoever holds it.
  shared->SetName("renamed");
  EXPECT_STREQ(shared->GetName(), "renamed");
  // The list no longer holds this session, so TearDown cannot release it and the test must.
  delete shared;
}

TEST(SessionListDeathTest, NullSessionsAreMisuse) {
  SessionListT list;
  EXPECT_DEATH(list.AppendSession(nullptr), "");
  // The list is empty here, because the append above ran in a child process; the lookup must die
  // on the null name itself, with no entry to compare it to.
  EXPECT_DEATH(list.FindSessionByName(nullptr), "");
}

}  // namespace
