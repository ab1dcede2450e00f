# Run by CPack on its staging folder before it packs: every file and folder
# gets the time CPACK_SOURCE_DATE_EPOCH, so that packages built at different
# times are the same byte for byte. CPack leaves the time out of its gzip
# headers when SOURCE_DATE_EPOCH is set, and a .zip holds local times, so the
# packing is done in UTC.
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_SOURCE_DATE_EPOCH})
set(ENV{TZ} UTC0)
find_program(TOUCH touch)
if(NOT TOUCH)
  message(WARNING "no touch command: the packages carry the build's times")
  return()
endif()
file(GLOB_RECURSE staged LIST_DIRECTORIES true
     "${CPACK_TEMPORARY_DIRECTORY}/*")
execute_process(COMMAND ${TOUCH} -h -d @${CPACK_SOURCE_DATE_EPOCH}
                        ${CPACK_TEMPORARY_DIRECTORY} ${staged}
                COMMAND_ERROR_IS_FATAL ANY)
