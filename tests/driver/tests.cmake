# The driver stand-in quillmere-fsd, run as a real daemon with the test as
# its client.
quillmere_add_test(driver_tests mount
  SOURCES driver/FsdProtocolTest.cpp
  LIBS quillmere_platform)
target_compile_definitions(driver_tests PRIVATE QUILLMERE_FSD="$<TARGET_FILE:quillmere-fsd>")
add_dependencies(driver_tests quillmere-fsd)

# The daemon's reply readers on their own.
quillmere_add_test(driver_reply_tests unit
  SOURCES driver/RepliesTest.cpp ${PROJECT_SOURCE_DIR}/driver/Replies.cpp
  LIBS quillmere_platform)

# The daemon's table of inodes on its own.
quillmere_add_test(driver_node_tests unit
  SOURCES driver/NodeTableTest.cpp ${PROJECT_SOURCE_DIR}/driver/NodeTable.cpp
  LIBS quillmere_platform)
