target_sources(quillmere_requests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/DriverService.cpp)
