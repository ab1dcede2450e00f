# Makes the in-toto layout that users require of every download: which
# rebuilders must have reproduced it, and how many. Made apart from any
# release, with a key of its own that can stay offline, not the archive
# key, and valid for every version until it expires:
#
#   cmake -DPYRAMID_LAYOUT_KEY=<fingerprint> \
#         -DPYRAMID_REBUILDERS=<fingerprint>,<fingerprint> \
#         -DPYRAMID_REBUILD_THRESHOLD=2 -P cmake/layout.cmake
#
# (every option before -P; the keys in this user's GnuPG home, the layout
# key's secret part among them). It writes build/pyramid.layout, which each
# release takes as -DPYRAMID_LAYOUT=<file> and publishes unchanged.
# scripts/release/layout.py does the work.

cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/checks.cmake")
pyramid_check_script_arguments(layout "cmake -DPYRAMID_LAYOUT_KEY=<key> "
                               "-P cmake/layout.cmake")
get_filename_component(source ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
pyramid_run_python(layout ${source}/scripts/release/layout.py
                   "no layout was made"
                   ARGS --source=${source}
                   OPTIONS LAYOUT_KEY REBUILDERS REBUILD_THRESHOLD)
