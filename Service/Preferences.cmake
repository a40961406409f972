target_sources(quillmere_service PRIVATE ${CMAKE_CURRENT_LIST_DIR}/Preferences.cpp ${CMAKE_CURRENT_LIST_DIR}/CrashReport.cpp)
