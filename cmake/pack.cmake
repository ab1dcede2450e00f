# Run by CPack's External generator once it has staged the files to pack:
# scripts/any-build/pack.py makes the packages that the build's record lists,
# and CPack copies them to the build folder.
execute_process(COMMAND ${CPACK_PYRAMID_PYTHON} ${CPACK_PYRAMID_PACK}
                        ${CPACK_PYRAMID_RECORD} ${CPACK_TEMPORARY_DIRECTORY}
                        ${CPACK_TOPLEVEL_DIRECTORY}
                OUTPUT_VARIABLE packages RESULT_VARIABLE failed
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(failed)
  message(FATAL_ERROR " Packing failed (${failed}): see above")
endif()
string(REPLACE "\n" ";" CPACK_EXTERNAL_BUILT_PACKAGES "${packages}")
