target_sources(quillmere_service PRIVATE ${CMAKE_CURRENT_LIST_DIR}/WindowPlacement.cpp)
