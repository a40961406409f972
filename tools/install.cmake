# Installing into a prefix: the programs in bin, the shared libraries in lib
# (found through the install rpath $ORIGIN/../lib), and quillmere-install,
# which registers the driver service through the installer library.
add_executable(quillmere-install quillmere-install.cpp)
target_link_libraries(quillmere-install PRIVATE quillmere_platform SQLite::SQLite3 ${CMAKE_DL_LIBS})

set(quillmere_installed_programs quillmere-sftp quillmere-install)
foreach(program quillmere-mount quillmere-drives quillmere-fsd quillmere)
  if(TARGET ${program})
    list(APPEND quillmere_installed_programs ${program})
  endif()
endforeach()
set(quillmere_installed_libraries tarnwick quillmere_platform)
foreach(library quillmere_ui quillmere_installer)
  if(TARGET ${library})
    list(APPEND quillmere_installed_libraries ${library})
  endif()
endforeach()
if(TARGET quillmere_installer)
  add_dependencies(quillmere-install quillmere_installer)
endif()

install(TARGETS ${quillmere_installed_programs} RUNTIME DESTINATION bin)
install(TARGETS ${quillmere_installed_libraries} LIBRARY DESTINATION lib)
# The dialog templates, which the UI layer looks for beside the program.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/Service/resources/ DESTINATION bin/resources
        FILES_MATCHING PATTERN "dialog-*.txt" PATTERN "README.txt")

# Everything the install script builds before it installs.
add_custom_target(quillmere-installable DEPENDS ${quillmere_installed_programs} ${quillmere_installed_libraries})
