# Services, the installer library and the manager's creation of the driver
# service, with shell-script daemons as service images (and the driver
# stand-in itself when it is built).
add_library(quillmere_service_test_support STATIC installer/TestDaemon.cpp)
target_link_libraries(quillmere_service_test_support PUBLIC quillmere_test_support)

quillmere_add_test(service_tests unit
  SOURCES installer/ServiceTest.cpp installer/SystemTest.cpp
  LIBS quillmere_service_test_support)
target_compile_definitions(service_tests PRIVATE PLATFORM_LIBRARY_DIR="$<TARGET_FILE_DIR:quillmere_platform>")

# The installer library is loaded with dlopen, as the installer loads it;
# EnsureDriverService is compiled in from the manager's sources.
quillmere_add_test(installer_tests unit
  SOURCES installer/InstallerTest.cpp installer/DriverServiceTest.cpp ${PROJECT_SOURCE_DIR}/Service/DriverService.cpp
  LIBS quillmere_service_test_support quillmere_ui quillmere_common ${CMAKE_DL_LIBS})
target_compile_definitions(installer_tests PRIVATE INSTALLER_LIBRARY_PATH="$<TARGET_FILE:quillmere_installer>")
add_dependencies(installer_tests quillmere_installer)
if(TARGET quillmere-fsd)
  target_compile_definitions(installer_tests PRIVATE QUILLMERE_FSD_PATH="$<TARGET_FILE:quillmere-fsd>")
  add_dependencies(installer_tests quillmere-fsd)
endif()
