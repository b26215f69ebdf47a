# The manual pages valdrome-server(8) and valdrome-check(1), written in scdoc beside this file,
# made into roff in BUILD/man and installed into share/man. Without scdoc they are left out
# (scripts/install-deps --package installs it; scripts/package refuses to pack without them).
find_program(SCDOC scdoc)
if(SCDOC)
  set(VALDROME_MAN_PAGES)
  foreach(page valdrome-server.8 valdrome-check.1)
    set(source ${CMAKE_CURRENT_LIST_DIR}/${page}.scd)
    set(output ${CMAKE_BINARY_DIR}/man/${page})
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND sh -c "\"$0\" < \"$1\" > \"$2\"" ${SCDOC} ${source} ${output}
      DEPENDS ${source} VERBATIM)
    string(REGEX MATCH "[0-9]$" section ${page})
    install(FILES ${output} DESTINATION share/man/man${section})
    list(APPEND VALDROME_MAN_PAGES ${output})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${VALDROME_MAN_PAGES})
else()
  message(STATUS "scdoc not found: the manual pages are not built")
endif()
