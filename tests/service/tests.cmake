# The drive request service: the fake driver plays the driver's side of the
# protocol; the interop suites serve requests against a real sshd.
add_library(quillmere_fake_driver STATIC fixtures/FakeDriver.cpp service/ServiceHarness.cpp)
target_link_libraries(quillmere_fake_driver PUBLIC quillmere_test_support quillmere_service)

quillmere_add_test(drive_service_tests unit
  SOURCES service/ChannelTest.cpp service/DriveTest.cpp service/ErrorTextTest.cpp
  LIBS quillmere_fake_driver quillmere_service)

quillmere_add_test(drive_service_interop_tests interop
  SOURCES sftp/DriveTestSupport.cpp service/ServedDrive.cpp service/RequestInteropTest.cpp service/DriveInteropTest.cpp
  LIBS quillmere_fake_driver quillmere_sshd_fixture quillmere_service)
