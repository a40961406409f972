# Services, the installer library and the manager's creation of the driver
# service, with shell-script daemons as service images.
quillmere_add_test(service_tests unit
  SOURCES installer/ServiceTest.cpp installer/SystemTest.cpp installer/TestDaemon.cpp
  LIBS quillmere_platform)
target_compile_definitions(service_tests PRIVATE PLATFORM_LIBRARY_DIR="$<TARGET_FILE_DIR:quillmere_platform>")
