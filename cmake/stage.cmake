# Run by CPack on its staging folder before it packs: adds the lintian
# override to the Debian package alone, and gives every folder mode 755 and
# every file and folder the release's time, PYRAMID_EPOCH, so that packages
# built at different times, and under any umask, are the same byte for byte.
# (The files' modes are set by the install rules.)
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
  message(FATAL_ERROR " No touch command: the packages would carry the "
                      "build's times")
endif()
execute_process(COMMAND ${TOUCH} -h -d @${PYRAMID_EPOCH}
                        ${CPACK_TEMPORARY_DIRECTORY} ${staged}
                COMMAND_ERROR_IS_FATAL ANY)
