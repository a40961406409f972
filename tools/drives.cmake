# The saved drives from a shell, over the manager's session list.
if(TARGET quillmere_service)
  add_executable(quillmere-drives quillmere-drives.cpp)
  target_link_libraries(quillmere-drives PRIVATE quillmere_tool_common quillmere_service)
endif()
