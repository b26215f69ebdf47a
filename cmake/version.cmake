# Writes the source that defines program_version(): the project version, and the checkout's
# `git describe` when the sources are a git checkout. Run at every build; the file is only
# rewritten when the text changed, so an unchanged checkout rebuilds nothing.
set(text "${PROJECT_VERSION}")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --always --dirty --tags
                  OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND described)
    set(text "${PROJECT_VERSION} (${described})")
  endif()
endif()
set(content "#include \"version.hpp\"\n\nstd::string_view program_version() { return \"${text}\"; }\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${OUTPUT} "${content}")
endif()
