# The manager's application object, start-up and the program itself.
target_sources(quillmere_service PRIVATE ${CMAKE_CURRENT_LIST_DIR}/Manager.cpp ${CMAKE_CURRENT_LIST_DIR}/Startup.cpp)
target_link_libraries(quillmere_service PUBLIC OpenSSL::Crypto)

add_executable(quillmere ${CMAKE_CURRENT_LIST_DIR}/Main.cpp)
target_link_libraries(quillmere PRIVATE quillmere_service)
