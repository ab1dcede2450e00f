# Run by CPack on its staging folder before it packs, so that packages built
# at different times, and under any umask, are the same byte for byte:
# every folder gets mode 755 (the files' modes are set by the install
# rules), and every file and folder the time CPACK_SOURCE_DATE_EPOCH. CPack
# leaves the time out of its gzip headers when SOURCE_DATE_EPOCH is set, and
# a .zip holds local times, so the packing is done in UTC.
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_SOURCE_DATE_EPOCH})
set(ENV{TZ} UTC0)
# A lintian override belongs in the Debian package alone.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(overrides ${CPACK_TEMPORARY_DIRECTORY}/usr/share/lintian/overrides)
  file(MAKE_DIRECTORY ${overrides})
  file(COPY_FILE ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
       ${overrides}/pyramid)
  file(CHMOD ${overrides}/pyramid
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
file(GLOB_RECURSE staged LIST_DIRECTORIES true
     "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path ${CPACK_TEMPORARY_DIRECTORY} ${staged})
  if(IS_DIRECTORY ${path} AND NOT IS_SYMLINK ${path})
    file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
find_program(TOUCH touch)
if(NOT TOUCH)
  message(WARNING "no touch command: the packages carry the build's times")
  return()
endif()
execute_process(COMMAND ${TOUCH} -h -d @${CPACK_SOURCE_DATE_EPOCH}
                        ${CPACK_TEMPORARY_DIRECTORY} ${staged}
                COMMAND_ERROR_IS_FATAL ANY)
