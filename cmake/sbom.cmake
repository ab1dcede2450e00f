# The release's bill of materials, an SPDX 2.3 JSON document: every other
# file of the release (name, SHA-1, SHA-256), the program inside each
# package (path, checksums), and for each program the code of other projects
# linked into it, as the linker's map shows it and the build machine's
# Debian packages name it (package, version, package URL, SPDX license).
# It holds nothing of the clock or of chance: its time is the release's, and
# its namespace is derived from the files it describes.
#
# pyramid_sbom(<source> <dist> <version> <epoch> <platform rows...>) writes
# <dist>/pyramid-<version>.spdx.json.

# A text as a JSON string: its backslashes, quotes and line ends escaped.
function(json_string text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# An SPDX ID made of a text: letters, digits, dots and dashes.
function(spdx_id text out)
  string(REGEX REPLACE "[^A-Za-z0-9.-]" "-" text "${text}")
  set(${out} "SPDXRef-${text}" PARENT_SCOPE)
endfunction()

# Appends a JSON value to the array `key` of the document `doc`.
function(append key value)
  string(JSON length LENGTH "${doc}" ${key})
  string(JSON doc SET "${doc}" ${key} ${length} "${value}")
  set(doc "${doc}" PARENT_SCOPE)
endfunction()

# A File element: its ID, name and checksums.
function(file_element id name path out)
  file(SHA1 ${path} sha1)
  file(SHA256 ${path} sha256)
  json_string("${name}" name)
  set(${out} "{\"SPDXID\": \"${id}\", \"fileName\": ${name},
    \"checksums\": [{\"algorithm\": \"SHA1\", \"checksumValue\": \"${sha1}\"},
                    {\"algorithm\": \"SHA256\", \"checksumValue\": \"${sha256}\"}]}"
      PARENT_SCOPE)
endfunction()

# What the linker took from outside the build, by the map: the Debian
# package that holds each start file or archive member, and the component
# (of components.json) it belongs to, as "component|package" items.
function(linked_components map components out)
  file(STRINGS ${map} lines)
  set(taken "")
  set(in_members FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^Archive member included")
      set(in_members TRUE)
    elseif(line MATCHES "^(Discarded input sections|Memory Configuration|Allocating common symbols)")
      set(in_members FALSE)
    elseif(line MATCHES "^LOAD (/[^ ]+\\.o)$")
      file(REAL_PATH ${CMAKE_MATCH_1} real)
      list(APPEND taken "${real}|")
    elseif(in_members AND line MATCHES "^(/[^ (]+\\.a)\\(([^)]+)\\)")
      set(member ${CMAKE_MATCH_2})
      file(REAL_PATH ${CMAKE_MATCH_1} real)
      list(APPEND taken "${real}|${member}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES taken)
  # The Debian package that holds each file, asked of dpkg at once.
  set(paths "")
  foreach(item IN LISTS taken)
    string(REGEX REPLACE "\\|.*" "" path "${item}")
    list(APPEND paths ${path})
  endforeach()
  list(REMOVE_DUPLICATES paths)
  execute_process(COMMAND dpkg -S ${paths} OUTPUT_VARIABLE said
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" said "${said}")
  string(JSON count LENGTH "${components}" components)
  math(EXPR last "${count} - 1")
  set(found "")
  foreach(item IN LISTS taken)
    string(REGEX REPLACE "\\|.*" "" path "${item}")
    string(REGEX REPLACE "^[^|]*\\|" "" member "${item}")
    set(package "")
    foreach(line IN LISTS said)
      if(line MATCHES "^([^:, ]+(:[a-z0-9]+)?)(, [^:]+)?: (/.*)$"
         AND CMAKE_MATCH_4 STREQUAL path)
        set(package ${CMAKE_MATCH_1})
      endif()
    endforeach()
    string(REGEX REPLACE ":.*" "" bare "${package}")
    # The component whose packages hold the file: one with a pattern that
    # the archive member matches before one without a pattern.
    set(component "")
    foreach(index RANGE ${last})
      string(JSON name MEMBER "${components}" components ${index})
      string(JSON packages GET "${components}" components ${name} package)
      if(NOT bare MATCHES "${packages}")
        continue()
      endif()
      string(JSON pattern ERROR_VARIABLE none GET "${components}"
             components ${name} members)
      if(none)
        if(NOT component)
          set(component ${name})
        endif()
      elseif(member MATCHES "${pattern}")
        set(component ${name})
        break()
      endif()
    endforeach()
    if(NOT component)
      message(FATAL_ERROR " release: ${path}(${member}), of the Debian "
              "package ${package}, is linked in, but no component in "
              "cmake/components.json names it")
    endif()
    list(APPEND found "${component}|${package}")
  endforeach()
  list(REMOVE_DUPLICATES found)
  list(SORT found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The SHA-256 of every file in a folder, a line each, as sha256sum writes
# them.
function(pyramid_checksums folder out)
  file(GLOB names RELATIVE ${folder} ${folder}/*)
  list(SORT names)
  set(sums "")
  foreach(name IN LISTS names)
    file(SHA256 ${folder}/${name} sum)
    string(APPEND sums "${sum}  ${name}\n")
  endforeach()
  set(${out} "${sums}" PARENT_SCOPE)
endfunction()

function(pyramid_sbom source dist version epoch)
  file(READ ${source}/cmake/components.json components)
  file(GLOB names RELATIVE ${dist} ${dist}/*)
  list(SORT names)
  # The namespace: the release's name and a digest of its files.
  pyramid_checksums(${dist} sums)
  string(SHA256 digest "${sums}")
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  string(TIMESTAMP created "%Y-%m-%dT%H:%M:%SZ" UTC)
  set(doc "{
  \"spdxVersion\": \"SPDX-2.3\",
  \"dataLicense\": \"CC0-1.0\",
  \"SPDXID\": \"SPDXRef-DOCUMENT\",
  \"name\": \"pyramid-${version}\",
  \"documentNamespace\": \"https://spdx.org/spdxdocs/pyramid-${version}-${digest}\",
  \"creationInfo\": {\"created\": \"${created}\",
                   \"creators\": [\"Organization: the pyramid authors\",
                                \"Tool: pyramid-release-${version}\"]},
  \"files\": [], \"packages\": [], \"relationships\": []}")

  foreach(name IN LISTS names)
    spdx_id("File-${name}" id)
    file_element(${id} "./${name}" ${dist}/${name} element)
    append(files "${element}")
    append(relationships "{\"spdxElementId\": \"SPDXRef-DOCUMENT\",
      \"relationshipType\": \"DESCRIBES\", \"relatedSpdxElement\": \"${id}\"}")
  endforeach()

  # Packages are unpacked under /tmp: CMake's archive library can neither
  # read nor write a path that is not ASCII under the C locale.
  execute_process(COMMAND mktemp -d /tmp/pyramid-sbom.XXXXXXXX
                  OUTPUT_VARIABLE unpacked OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  foreach(row IN LISTS ARGN)
    pyramid_platform("${row}" platform)
    set(folder ${source}/build/${platform_preset})
    file(GLOB map ${folder}/pyramid*.map)
    linked_components(${map} "${components}" linked)
    # The packages of this platform, and the program in each.
    file(GLOB packages RELATIVE ${folder} ${folder}/*.deb ${folder}/*.rpm
         ${folder}/*.tar.gz ${folder}/*.zip)
    list(SORT packages)
    foreach(package IN LISTS packages)
      set(box ${unpacked}/${package}.d)
      file(MAKE_DIRECTORY ${box})
      file(COPY_FILE ${folder}/${package} ${box}/${package})
      file(ARCHIVE_EXTRACT INPUT ${box}/${package} DESTINATION ${box})
      if(EXISTS ${box}/data.tar.gz) # a .deb: its files are in there
        file(ARCHIVE_EXTRACT INPUT ${box}/data.tar.gz DESTINATION ${box})
      endif()
      file(GLOB_RECURSE program RELATIVE ${box} ${box}/*/bin/pyramid
           ${box}/*/pyramid.exe)
      list(LENGTH program count)
      if(NOT count EQUAL 1)
        message(FATAL_ERROR " release: ${package} holds ${count} programs")
      endif()
      spdx_id("File-${package}-${program}" id)
      spdx_id("File-${package}" container)
      file_element(${id} "./${program}" ${box}/${program} element)
      append(files "${element}")
      append(relationships "{\"spdxElementId\": \"${container}\",
        \"relationshipType\": \"CONTAINS\", \"relatedSpdxElement\": \"${id}\"}")
      foreach(item IN LISTS linked)
        string(REPLACE "|" ";" item "${item}")
        list(GET item 0 component)
        list(GET item 1 debian)
        spdx_id("Package-${component}-${debian}" linked_id)
        append(relationships "{\"spdxElementId\": \"${id}\",
          \"relationshipType\": \"STATIC_LINK\",
          \"relatedSpdxElement\": \"${linked_id}\"}")
      endforeach()
    endforeach()
    # Each Debian package whose code the program holds, once.
    foreach(item IN LISTS linked)
      string(REPLACE "|" ";" item "${item}")
      list(GET item 0 component)
      list(GET item 1 debian)
      spdx_id("Package-${component}-${debian}" linked_id)
      string(JSON known GET "${doc}" packages)
      if(known MATCHES "\"${linked_id}\"")
        continue()
      endif()
      execute_process(COMMAND dpkg-query -W -f=\${Version}|\${Architecture}
                              ${debian}
                      OUTPUT_VARIABLE facts COMMAND_ERROR_IS_FATAL ANY)
      string(REPLACE "|" ";" facts "${facts}")
      list(GET facts 0 package_version)
      list(GET facts 1 architecture)
      string(REGEX REPLACE ":.*" "" bare "${debian}")
      string(JSON license GET "${components}" components ${component} spdx)
      string(JSON summary GET "${components}" components ${component} summary)
      json_string("${summary}" summary)
      string(REPLACE "+" "%2B" purl_version "${package_version}")
      append(packages "{\"SPDXID\": \"${linked_id}\", \"name\": \"${bare}\",
        \"versionInfo\": \"${package_version}\",
        \"downloadLocation\": \"NOASSERTION\", \"filesAnalyzed\": false,
        \"supplier\": \"Organization: Debian\",
        \"licenseConcluded\": \"${license}\",
        \"licenseDeclared\": \"${license}\",
        \"copyrightText\": \"NOASSERTION\",
        \"summary\": ${summary},
        \"comment\": \"Component ${component} of cmake/components.json\",
        \"externalRefs\": [{\"referenceCategory\": \"PACKAGE-MANAGER\",
          \"referenceType\": \"purl\",
          \"referenceLocator\": \"pkg:deb/debian/${bare}@${purl_version}?arch=${architecture}\"}]}")
    endforeach()
  endforeach()
  file(REMOVE_RECURSE ${unpacked})

  # The text of each license that SPDX does not list, which is used.
  string(JSON count LENGTH "${components}" licenseRefs)
  math(EXPR last "${count} - 1")
  string(JSON used GET "${doc}" packages)
  foreach(index RANGE ${last})
    string(JSON reference MEMBER "${components}" licenseRefs ${index})
    if(NOT used MATCHES "${reference}( |\")")
      continue()
    endif()
    string(JSON notice GET "${components}" licenseRefs ${reference})
    file(READ ${source}/${notice} text)
    json_string("${text}" text)
    if(NOT DEFINED infos)
      string(JSON doc SET "${doc}" hasExtractedLicensingInfos "[]")
      set(infos TRUE)
    endif()
    append(hasExtractedLicensingInfos "{\"licenseId\": \"${reference}\",
      \"extractedText\": ${text}}")
  endforeach()
  file(WRITE ${dist}/pyramid-${version}.spdx.json "${doc}\n")
endfunction()
