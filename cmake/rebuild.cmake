# Rebuilds a published release and compares it with what was published:
#
#   cmake -DPYRAMID_REBUILD=<the published folder> -P cmake/rebuild.cmake
#
# (every option before -P). It checks the folder's signed SHA256SUMS and
# every file against it, refusing a release signed by another key than
# -DPYRAMID_PUBLISHER_KEY=<fingerprint>, if given; compares this machine's
# packages with the release's build-information file, refusing a difference
# unless -DPYRAMID_OTHER_TOOLS=ON; rebuilds from the source archive in
# build/rebuild/, and says of each file whether it was reproduced. With
# -DPYRAMID_REBUILDER_KEY=<fingerprint>, a key in this user's GnuPG home,
# it then signs an in-toto link of what it reproduced, in build/rebuild/.
# scripts/rebuild/rebuild.py does the work.

cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/checks.cmake")
pyramid_check_script_arguments(rebuild "cmake -DPYRAMID_REBUILD=<folder> "
                               "-P cmake/rebuild.cmake")
if(NOT PYRAMID_REBUILD)
  message(FATAL_ERROR " rebuild: name the published release's folder: "
          "cmake -DPYRAMID_REBUILD=<folder> -P cmake/rebuild.cmake")
endif()
get_filename_component(source ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
pyramid_run_python(rebuild ${source}/scripts/rebuild/rebuild.py
                   "the release is not proven reproduced"
                   ARGS --published=${PYRAMID_REBUILD} --source=${source}
                        --cmake=${CMAKE_COMMAND}
                   OPTIONS PUBLISHER_KEY REBUILDER_KEY OTHER_TOOLS
                   KNOWN REBUILD)
