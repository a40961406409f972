// The driver channel and the request pump against the fake driver: the
// handshake and its three messages, the 24 fetches, slots given back before
// their request is served, requests without a mounted drive, records that
// are dropped, and the protocol violations that end the manager.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "Service/requests/Drive.h"
#include "Service/requests/DriverChannel.h"
#include "Service/requests/DriveRequests.h"
#include "Service/requests/RequestPump.h"
#include "platform/ui/headless.h"
#include "tests/fixtures/FakeDriver.h"
#include "tests/service/ServiceHarness.h"

namespace {

using servicetest::ReplyStatus;
using servicetest::ServiceHarnessT;
using testsupport::_FakeReply;
using testsupport::FakeDriverT;
using testsupport::RequestRecordT;

// Compares what passes between the service and a fake driver: control codes, fetch capacities,
// serials and reply bytes. Tests that need the running pump start a harness, hand a record to a
// posted fetch and wait for the reply with the same id. The handshake and violation tests create
// the table themselves and call the channel code directly. A reply begins with the id at offset 0
// and the status at 8.
const char kMissingText[] =
    "Quillmere was unable to contact the Quillmere driver.\n"
    "Please try rebooting or asking an Administrator to reinstall Quillmere.\n";
const char kVersionText[] =
    "The currently installed Quillmere file system driver\n"
    "is out of date. If you just updated Quillmere, you will\n"
    "need to reboot to complete installation.";
const char kInUseText[] =
    "Another user on this system is currently using Quillmere.\n"
    "This version of Quillmere does not support multiple users per system.\n"
    "Alert an administrator if you do not know what this error means.\n";

std::vector<uint32_t> CallCodes(const FakeDriverT& driver) {
  std::vector<uint32_t> codes;
  for (const auto& call : driver.Calls()) codes.push_back(call.code);
  return codes;
}

// The cases fail at successive steps, and the expected calls show that nothing follows the failing
// one: version 7 is probed and asked for its version, but no registration is sent.
TEST(DriverChannelTest, FailedHandshakesShowTheirMessageAndPostNoSlot) {
  struct Case {
    const char* name;
    bool driverPresent;
    std::optional<uint32_t> version;
    uint32_t registerResult;
    const char* caption;
    const char* text;
    std::vector<uint32_t> calls;
  };
  const Case cases[] = {
      {"no device", false, 8, 0, "Quillmere Driver Missing", kMissingText, {}},
      // 7 is the driver of 370-byte listing entries.
      {"version 7", true, 7, 0, "Incorrect Driver Version", kVersionText, {IOCTL_PROBE, IOCTL_GET_VERSION}},
      {"version 9", true, 9, 0, "Incorrect Driver Version", kVersionText, {IOCTL_PROBE, IOCTL_GET_VERSION}},
      {"no version bytes", true, std::nullopt, 0, "Incorrect Driver Version", kVersionText,
       {IOCTL_PROBE, IOCTL_GET_VERSION}},
      {"registration refused", true, 8, 1, "Quillmere is Being Used by Another User", kInUseText,
       {IOCTL_PROBE, IOCTL_GET_VERSION, IOCTL_REGISTER_CLIENT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new driver per case starts with an empty call list. In the first case it is not started,
    // so its version and registration result play no part.
    FakeDriverT driver({c.version, c.registerResult});
    if (c.driverPresent) {
      ASSERT_TRUE(driver.Start());
    }
    // Drops events left from before, so that the count of one below belongs to this case alone.
    TakeUiEvents();
    DriveTable* table = CreateDriveTable();
    EXPECT_EQ(OpenDriverChannel(table), nullptr);
    auto events = TakeUiEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "messagebox");
    EXPECT_EQ(events[0].caption, c.caption);
    EXPECT_EQ(events[0].text, c.text);
    EXPECT_EQ(events[0].style, static_cast<UINT>(MB_ICONERROR));
    EXPECT_EQ(CallCodes(driver), c.calls);
    for (const auto& call : driver.Calls()) {
      EXPECT_EQ(call.input, std::vector<uint8_t>(4, 0));
      EXPECT_EQ(call.outputCapacity, 4u);
    }
    driver.Stop();
    DestroyDriveTable(table);
  }
}

// Serials 1 to 8 are write slots and 9 to 24 general ones. The pump tests rely on this when they
// expect a delivery to use slot 9 or slot 1.
TEST(DriverChannelTest, OpeningPostsEightWriteFetchesThenSixteenGeneralOnesWithSerialsFromOne) {
  ServiceHarnessT service;
  std::string why;
  ASSERT_TRUE(service.Start(&why)) << why;
  std::vector<uint32_t> codes = CallCodes(service.Driver());
  ASSERT_GE(codes.size(), 3u);
  EXPECT_EQ(std::vector<uint32_t>(codes.begin(), codes.begin() + 3),
            (std::vector<uint32_t>{IOCTL_PROBE, IOCTL_GET_VERSION, IOCTL_REGISTER_CLIENT}));
  EXPECT_TRUE(TakeUiEvents().empty());

  auto fetches = service.Driver().Fetches();
  ASSERT_EQ(fetches.size(), 24u);
  for (size_t i = 0; i < fetches.size(); ++i) {
    SCOPED_TRACE(i);
    bool write = i < 8;
    EXPECT_EQ(fetches[i].code, write ? IOCTL_GET_WRITE_REQUEST : IOCTL_GET_REQUEST);
    // A write record has 44 bytes before its data, so 132160 leaves room for 132116. A rename's
    // second name starts at 564 and its 260 units end at 1084, within 1088.
    EXPECT_EQ(fetches[i].capacity, write ? 132160u : 1088u);
    EXPECT_EQ(fetches[i].serial, i + 1);
  }
}

TEST(DriverChannelTest, RequestsWithoutAMountedDriveAnswerBadNetworkPathAtHeaderLength) {
  ServiceHarnessT service;
  std::string why;
  ASSERT_TRUE(service.Start(&why)) << why;
  UserInterfaceDelegateT delegate = servicetest::AcceptingDelegate();
  ASSERT_NE(CreateDrive(service.Table(), 'R', &delegate), nullptr);  // known, never mounted

  struct Case {
    char letter;
    uint32_t opcode;
    uint32_t code;
  };
  // Q is not in the table at all and R is there without a mount; both must get the same answer,
  // while the completion code still follows the opcode.
  const Case cases[] = {{'Q', OpRead, IOCTL_COMPLETE_READ},
                        {'Q', OpQueryDirectory, IOCTL_COMPLETE_QUERY_DIRECTORY},
                        {'R', OpCreate, IOCTL_COMPLETE_CREATE},
                        {'R', OpAcknowledge, IOCTL_COMPLETE_ACKNOWLEDGE}};
  // The upper half is filled so that an id cut to 32 bits would fail the comparison.
  uint64_t id = 0x1122334455660000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opcode);
    _FakeReply reply;
    ASSERT_TRUE(service.Serve(RequestRecordT(++id, c.letter, c.opcode), &reply));
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.record.size(), 136u);
    EXPECT_EQ(ReplyStatus(reply), 0xC00000BEu);
    EXPECT_EQ(testsupport::ReplyField64(reply.record, 0), id);
    EXPECT_EQ(std::vector<uint8_t>(reply.record.begin() + 12, reply.record.end()), std::vector<uint8_t>(124, 0));
  }
}

// Blocks the worker that raises a drive event until the test lets it go.
struct GateT {
  // Guards both flags. One condition variable serves both directions, the worker's arrival and the
  // test's release, so each wait checks the flag it needs.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;

  static void OnEvent(DriveTable*, Drive*, uint32_t, void* self) {
    auto* gate = static_cast<GateT*>(self);
    std::unique_lock<std::mutex> guard(gate->mutex);
    gate->entered = true;
    gate->changed.notify_all();
    // Waiting gives up the mutex, which lets WaitEntered and Open take it. The limit of 30 seconds
    // frees the worker if a failed test never opens the gate.
    gate->changed.wait_for(guard, std::chrono::seconds(30), [gate] { return gate->open; });
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, std::chrono::seconds(10), [this] { return entered; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(mutex);
    open = true;
    changed.notify_all();
  }
};

// A drive that counts as mounted but has never connected: every request
// for it tries to reconnect (raising DriveEventReconnecting) and, with no
// session to reconnect with, answers 0xC000023C.
Drive* MakeLostDrive(DriveTable* table, char letter, UserInterfaceDelegateT* delegate) {
  Drive* drive = CreateDrive(table, letter, delegate);
  if (drive) drive->mounted = 1;
  return drive;
}

TEST(RequestPumpTest, ASlotIsPostedAgainBeforeItsRequestIsServedAndItsDriveOutlivesTheRequest) {
  ServiceHarnessT service;
  std::string why;
  ASSERT_TRUE(service.Start(&why)) << why;
  UserInterfaceDelegateT delegate = servicetest::AcceptingDelegate();
  Drive* drive = MakeLostDrive(service.Table(), 'S', &delegate);
  ASSERT_NE(drive, nullptr);
  GateT gate;
  // Must be in place before the delivery, or the worker could pass the event without stopping.
  AddListener(service.Table(), GateT::OnEvent, DriveEventReconnecting, &gate);

  ASSERT_EQ(service.Driver().Deliver(RequestRecordT(77, 'S', OpAcknowledge).Bytes()), 9u);  // first general slot
  ASSERT_TRUE(gate.WaitEntered());
  // The worker is inside its request, and the slot is back with the driver.
  ASSERT_TRUE(service.Driver().WaitForFetchCount(25));
  auto fetches = service.Driver().Fetches();
  // The returned slot is the 25th fetch and takes a new serial; it does not use 9 again.
  EXPECT_EQ(fetches[24].serial, 25u);
  EXPECT_EQ(fetches[24].code, IOCTL_GET_REQUEST);
  EXPECT_TRUE(service.Driver().Replies().empty());

  // Destroying the drive waits for the request that uses it.
  std::atomic<bool> destroyed{false};
  // Sampled right after DestroyDrive returns, so a value of 1 shows that the reply had gone out
  // before the destruction ended.
  std::atomic<size_t> repliesWhenDestroyed{0};
  std::thread destroyer([&] {
    DestroyDrive(drive);
    repliesWhenDestroyed = service.Driver().Replies().size();
    destroyed = true;
  });
  // Allows up to two seconds for the other thread to mark the drive. An earlier lookup could still
  // find it and take a reference that nobody gives back.
  for (int i = 0; i < 200 && !servicetest::IsBeingDestroyed(drive); ++i) Sleep(10);
  EXPECT_EQ(AcquireDriveByLetter(service.Table(), 'S'), nullptr);
  Sleep(200);
  EXPECT_FALSE(destroyed);
  gate.Open();
  _FakeReply reply;
  ASSERT_TRUE(service.Driver().WaitForReply(77, &reply));
  destroyer.join();
  EXPECT_EQ(repliesWhenDestroyed, 1u);
  EXPECT_EQ(ReplyStatus(reply), 0xC000023Cu);
  EXPECT_EQ(reply.code, IOCTL_COMPLETE_ACKNOWLEDGE);
  EXPECT_EQ(FindDriveByLetter(service.Table(), 'S'), nullptr);
  // The listener holds a pointer to the local gate, so it has to go before the gate does.
  RemoveListener(service.Table(), GateT::OnEvent);
  DeleteDrive(drive);
}

// The driver's end of the channel closes (its daemon died): the pump tells
// the table's listeners once, and keeps serving its stop.
TEST(RequestPumpTest, ADriverThatGoesAwayIsReportedOnce) {
  servicetest::ServiceHarnessT service;
  std::string why;
  ASSERT_TRUE(service.Start(&why)) << why;
  servicetest::EventRecorderT events;
  events.Attach(service.Table(), DriveEventDriverLost);
  service.Driver().Stop();
  for (int i = 0; i < 100 && events.Count(DriveEventDriverLost) == 0; ++i) Sleep(100);
  Sleep(500);  // every one of the 24 fetches has failed by now
  EXPECT_EQ(events.Count(DriveEventDriverLost), 1u);
  ASSERT_FALSE(events.Events().empty());
  EXPECT_EQ(events.Events()[0].letter, '\0');
  // Stopped while the recorder still exists: locals are destroyed in reverse order, so the
  // recorder would go before the service.
  service.Shutdown();
}

TEST(RequestPumpTest, ALongRecordThatIsNotAWriteIsDroppedAndItsSlotPostedAgain) {
  ServiceHarnessT service;
  std::string why;
  ASSERT_TRUE(service.Start(&why)) << why;
  // 2000 bytes exceed the 1088 of a general slot, so the record goes through a write slot, the
  // first of which has serial 1.
  ASSERT_EQ(service.Driver().Deliver(RequestRecordT(5, 'Q', OpRead, 0, 2000).Bytes(), true), 1u);
  ASSERT_TRUE(service.Driver().WaitForFetchCount(25));
  EXPECT_EQ(service.Driver().Fetches()[24].code, IOCTL_GET_WRITE_REQUEST);
  // A later request is answered; the dropped one never is.
  _FakeReply reply;
  ASSERT_TRUE(service.Serve(RequestRecordT(6, 'Q', OpAcknowledge), &reply));
  EXPECT_EQ(service.Driver().Replies().size(), 1u);
}

// EXPECT_DEATH runs its statement in a child process, so the drive, table and buffer here stay
// unchanged for the next case. The handlers are called without the pump's threads, which would
// make such a child unreliable.
TEST(RequestPumpTest, ProtocolViolationsAreFatal) {
  DriveTable* table = CreateDriveTable();
  UserInterfaceDelegateT delegate = servicetest::AcceptingDelegate();
  Drive* drive = CreateDrive(table, 'T', &delegate);
  ASSERT_NE(drive, nullptr);
  drive->connected = 1;  // the handlers run without touching the network before they fail
  DriverChannel channel;
  memset(&channel, 0, sizeof channel);
  channel.driveTable = table;
  std::vector<uint8_t> reply(kLargeReplySize);

  auto dispatch = [&](const RequestRecordT& request) {
    DWORD length = kLargeReplySize;
    DispatchDriveRequest(drive, request.Bytes().data(), static_cast<DWORD>(request.Bytes().size()), reply.data(),
                         &length);
  };
  // Enters with the letter still to be looked up, which the two bad letters need; dispatch starts
  // with the drive already chosen.
  auto serve = [&](const RequestRecordT& request) {
    ServeRequest(&channel, request.Bytes().data(), static_cast<DWORD>(request.Bytes().size()), reply.data(),
                 kReplyHeaderSize);
  };
  // One unit more than the 260 a name may have.
  std::u16string tooLong(261, u'a');
  EXPECT_DEATH(serve(RequestRecordT(1, '1', OpAcknowledge)), "");
  EXPECT_DEATH(serve(RequestRecordT(1, 'a', OpAcknowledge)), "");
  EXPECT_DEATH(dispatch(RequestRecordT(1, 'T', OpQueryInformation).PutName(32, 36, tooLong)), "");
  EXPECT_DEATH(dispatch(RequestRecordT(1, 'T', OpCreate).PutName(32, 36, u"x").Put32(556, 6)), "");
  // One byte over the 131072 that a read may ask for.
  EXPECT_DEATH(dispatch(RequestRecordT(1, 'T', OpRead).Put32(40, 131073)), "");
  // The data starts at 44, so a 60-byte record holds 16 bytes of it and a count of 17 reaches past
  // the end.
  EXPECT_DEATH(dispatch(RequestRecordT(1, 'T', OpWrite, 0, 60).Put32(40, 17)), "");  // data past the record
  EXPECT_DEATH(MapDriveStatus(MaxStatus), "");
  // The flag was set by hand with no connection behind it, so it is cleared before the table is
  // destroyed.
  drive->connected = 0;
  DestroyDriveTable(table);
}

TEST(DriverRecordsTest, StatusesAndTimesAsTheDriverExpectsThem) {
  // The mapping is not one to one: ConnectionLost and TimedOut share 0xC000023C, and InvalidPath
  // and GeneralError share 0xC0000098.
  const std::pair<DriveStatus, uint32_t> statuses[] = {
      {Success, 0x00000000},          {EndOfFile, 0xC0000011},     {NoSuchFile, 0xC000000F},
      {NoMoreFiles, 0x80000006},      {ObjectNameNotFound, 0xC0000034}, {InvalidPath, 0xC0000098},
      {AlreadyExists, 0xC0000035},    {FileIsADirectory, 0xC00000BA}, {NotADirectory, 0xC0000103},
      {PermissionDenied, 0xC0000022}, {ConnectionLost, 0xC000023C}, {TimedOut, 0xC000023C},
      {GeneralError, 0xC0000098},     {DirectoryNotEmpty, 0xC0000101}};
  for (auto [status, expected] : statuses) EXPECT_EQ(MapDriveStatus(status), expected) << status;
  // File times count units of 100 nanoseconds from 1601. 1970 is 11644473600 seconds later, times
  // 10000000 units.
  EXPECT_EQ(UnixTimeToFileTime(0), 116444736000000000ull);
  EXPECT_EQ(UnixTimeToFileTime(1), 116444736010000000ull);
  // SFTP version 3 times are unsigned: 2^31 is January 2038, not 1901, and
  // the last one is in February 2106.
  EXPECT_EQ(UnixTimeToFileTime(0x80000000), (0x80000000ull + 11644473600ull) * 10000000ull);
  EXPECT_EQ(UnixTimeToFileTime(0xFFFFFFFF), (0xFFFFFFFFull + 11644473600ull) * 10000000ull);
  // Written as plain numbers, so a change to the constants shows up here. Opcodes 0 and 11 have no
  // completion code and give 0.
  const std::pair<uint32_t, DWORD> codes[] = {{0, 0},
                                              {OpCreate, 0x222008},
                                              {OpSetInformation, 0x222038},
                                              {OpQueryDirectory, 0x222014},
                                              {OpDelete, 0x22202C},
                                              {OpRename, 0x222030},
                                              {11, 0}};
  for (auto [opcode, code] : codes) EXPECT_EQ(CompletionCode(opcode), code) << opcode;
}

}  // namespace
