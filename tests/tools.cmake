# What the tests need, settled when configuring, before project() looks at
# the compiler: asked to (PYRAMID_INSTALL_TEST_TOOLS, as the test command's
# preset asks), as root, it installs what they use and the machine lacks,
# upgrading what apt must for that, so that the programs, the packages and
# the build's record are all made with the tools that stay installed.
# Otherwise it says what to run, and the tests that need what is missing
# are skipped (tools_setup.cmake).
option(PYRAMID_RELEASE_TESTS
       "Test the packages, the release and every platform it ships" OFF)
option(PYRAMID_INSTALL_TEST_TOOLS
       "As root, install what the tests need when configuring" OFF)
# A cross build's few tests (its program under its emulator) are the
# release tests' to set up, as is every build a release makes.
if(NOT CMAKE_HOST_UNIX OR (DEFINED BUILD_TESTING AND NOT BUILD_TESTING)
   OR DEFINED CMAKE_TOOLCHAIN_FILE)
  return()
endif()
# A release is made on Debian 12 or 13, whose compilers and packaging tools
# its packages' bytes are those of: elsewhere its tests are left out.
set(system "")
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release system REGEX "^(ID|VERSION_ID|PRETTY_NAME)=")
endif()
if(PYRAMID_RELEASE_TESTS AND NOT ("ID=debian" IN_LIST system
                                  AND system MATCHES "VERSION_ID=\"1[23]\""))
  set(name "a system without /etc/os-release")
  if(system MATCHES "PRETTY_NAME=\"([^\"]*)\"")
    set(name "${CMAKE_MATCH_1}")
  endif()
  message(STATUS "The release's tests are left out: a release is made on "
          "Debian 12 or 13, whose tools its packages' bytes are those of, and "
          "this is ${name}")
  set(PYRAMID_RELEASE_TESTS OFF)
endif()
find_package(Python3 COMPONENTS Interpreter QUIET)
if(Python3_Interpreter_FOUND)
  execute_process(COMMAND ${CMAKE_COMMAND} -DPYTHON=${Python3_EXECUTABLE}
                  -DCOMMON=${CMAKE_CURRENT_LIST_DIR}/common.py
                  -DRELEASE_TESTS=${PYRAMID_RELEASE_TESTS}
                  -DINSTALL=${PYRAMID_INSTALL_TEST_TOOLS} -DCONFIGURING=ON
                  -P ${CMAKE_CURRENT_LIST_DIR}/tools_setup.cmake)
endif()
