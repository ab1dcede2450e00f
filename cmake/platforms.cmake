# Reads cmake/platforms.json, the table of the platforms that a release ships,
# and cmake/formats.json, the table of the formats of their files (see their
# comments for the fields).

set(PYRAMID_PLATFORMS_FILE ${CMAKE_CURRENT_LIST_DIR}/platforms.json)
set(PYRAMID_FORMATS_FILE ${CMAKE_CURRENT_LIST_DIR}/formats.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PYRAMID_PLATFORMS_FILE} ${PYRAMID_FORMATS_FILE})
file(READ ${PYRAMID_PLATFORMS_FILE} pyramid_platforms_json)
file(READ ${PYRAMID_FORMATS_FILE} pyramid_formats_json)

# The platforms' names, in the table's order, in <out>.
function(pyramid_platforms out)
  string(JSON count LENGTH "${pyramid_platforms_json}" platforms)
  math(EXPR last "${count} - 1")
  set(names "")
  foreach(index RANGE ${last})
    string(JSON name MEMBER "${pyramid_platforms_json}" platforms ${index})
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# Sets <prefix>_name and <prefix>_<field> for each field of the platform
# <name>: a text, a list, or empty for null.
function(pyramid_platform name prefix)
  string(JSON row GET "${pyramid_platforms_json}" platforms ${name})
  set(${prefix}_name ${name} PARENT_SCOPE)
  string(JSON count LENGTH "${row}")
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON field MEMBER "${row}" ${index})
    string(JSON type TYPE "${row}" ${field})
    set(value "")
    if(type STREQUAL "ARRAY")
      string(JSON length LENGTH "${row}" ${field})
      if(length GREATER 0)
        math(EXPR end "${length} - 1")
        foreach(item RANGE ${end})
          string(JSON text GET "${row}" ${field} ${item})
          list(APPEND value "${text}")
        endforeach()
      endif()
    elseif(NOT type STREQUAL "NULL")
      string(JSON value GET "${row}" ${field})
    endif()
    set(${prefix}_${field} "${value}" PARENT_SCOPE)
  endforeach()
endfunction()

# The name of the platform of a build for <system> on <processor> (lower
# case, by its name or an alias) in <out>, or empty when no row fits.
function(pyramid_platform_of system processor out)
  set(${out} "" PARENT_SCOPE)
  pyramid_platforms(names)
  foreach(name IN LISTS names)
    pyramid_platform(${name} this)
    if(this_system STREQUAL system
       AND (processor STREQUAL this_processor OR processor IN_LIST this_aliases))
      set(${out} ${name} PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# The name of the file of <format> that the platform <name> ships, as
# cmake/formats.json gives it, in <out>; <folder> is the archives' folder.
function(pyramid_format_file format name folder out)
  string(JSON file ERROR_VARIABLE unknown GET "${pyramid_formats_json}"
         formats ${format} file)
  if(unknown)
    message(FATAL_ERROR "The platform ${name} ships the format ${format}, "
            "which cmake/formats.json does not describe")
  endif()
  pyramid_platform(${name} row)
  set(value_folder "${folder}")
  set(value_name "${PROJECT_NAME}")
  set(value_version "${PROJECT_VERSION}")
  set(value_platform "${name}")
  set(value_rpm "${row_rpm}")
  foreach(field IN ITEMS folder name version platform rpm)
    string(REPLACE "{${field}}" "${value_${field}}" file "${file}")
  endforeach()
  set(${out} ${file} PARENT_SCOPE)
endfunction()
