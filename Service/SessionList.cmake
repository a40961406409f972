target_sources(quillmere_service PRIVATE ${CMAKE_CURRENT_LIST_DIR}/SessionList.cpp ${CMAKE_CURRENT_LIST_DIR}/HostKeys.cpp)
