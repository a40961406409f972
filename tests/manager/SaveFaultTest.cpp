// Saving the session list when the registry fails part-way: at every
// failing SQLite call of a save, the list read back afterwards is the one
// saved before or the new one, whole, never a mixture or a loss.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "Service/SessionList.h"
#include "platform/registry.h"
#include "tests/support/FaultInjection.h"

namespace {

using testsupport::SystemCallFaultT;

// name@server of every session a fresh list loads.
std::vector<std::string> Saved() {
  SessionListT list;
  list.LoadSessions();
  std::vector<std::string> saved;
  for (int i = 0; i < list.SessionCount(); ++i) {
    saved.push_back(std::string(list.SessionAt(i)->GetName()) + "@" + list.SessionAt(i)->GetServer());
  }
  list.DestroySessions();
  return saved;
}

void Save(const std::vector<std::string>& names) {
  SessionListT list;
  for (const std::string& name : names) {
    SessionT* session = new SessionT();
    session->SetName(name.c_str());
    session->SetServer((name + ".example.org").c_str());
    session->SetSaveState(true);
    list.AppendSession(session);
  }
  list.SaveSessions();
  list.DestroySessions();
}

std::vector<std::string> Expected(const std::vector<std::string>& names) {
  std::vector<std::string> saved;
  for (const std::string& name : names) saved.push_back(name + "@" + name + ".example.org");
  return saved;
}

// Nothing but the list's own key is left beside it.
std::vector<std::string> KeysBesideTheList() {
  std::vector<std::string> names;
  HKEY parent = nullptr;
  if (RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Quillmere", KEY_READ, &parent) != ERROR_SUCCESS) return names;
  char name[300];
  for (DWORD i = 0; i < 100; ++i) {
    DWORD size = sizeof name;
    if (RegEnumKeyEx(parent, i, name, &size) != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  RegCloseKey(parent);
  return names;
}

template <auto Entry>
void SweepSaveFailures(const char* what, int error) {
  SCOPED_TRACE(what);
  const std::vector<std::string> before = {"alpha", "beta", "gamma"};
  const std::vector<std::string> after = {"delta", "epsilon"};
  int kept = 0;
  for (int nth = 1; nth <= 2000; ++nth) {
    SCOPED_TRACE(nth);
    Save(before);
    ASSERT_EQ(Saved(), Expected(before));
    int failed;
    {
      SystemCallFaultT<Entry> fault;
      fault.FailNth(nth, error);
      Save(after);
      failed = fault.Failed();
    }
    std::vector<std::string> saved = Saved();
    if (saved == Expected(before)) {
      ++kept;
    } else {
      EXPECT_EQ(saved, Expected(after));
    }
    EXPECT_EQ(KeysBesideTheList(), std::vector<std::string>{"Sessions"});
    if (failed == 0) {
      EXPECT_EQ(saved, Expected(after));
      EXPECT_GT(kept, 0);
      return;
    }
  }
  ADD_FAILURE() << "the save never went through";
}

TEST(SessionSaveFaultTest, FailedStepLeavesTheSavedListWhole) {
  SweepSaveFailures<&_SystemCalls::sqlite3_step>("step", SQLITE_IOERR);
}

TEST(SessionSaveFaultTest, FailedTransactionLeavesTheSavedListWhole) {
  SweepSaveFailures<&_SystemCalls::sqlite3_exec>("exec", SQLITE_FULL);
}

}  // namespace
