# Fails when a file includes from a layer above its own: reads the table of
# layers (cmake/layers.txt) and the #include lines of every source under tavo/
# and src/, and names each file and include that the table does not allow.
#   cmake -DTAVO_ROOT=<checkout> -P cmake/check_layers.cmake
cmake_minimum_required(VERSION 3.20)

if(NOT TAVO_ROOT)
  get_filename_component(TAVO_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

# The table: layer_of_<folder> = name, allowed_<name> = layers it may include,
# system_<header> = layers that may include <header>.
file(STRINGS "${TAVO_ROOT}/cmake/layers.txt" rows)
set(folders "")
foreach(row IN LISTS rows)
  string(STRIP "${row}" row)
  if(row STREQUAL "" OR row MATCHES "^#")
    continue()
  endif()
  string(REGEX REPLACE "[ \t]+" ";" fields "${row}")
  list(POP_FRONT fields name)
  if(name MATCHES "^<(.+)>$")
    set("system_${CMAKE_MATCH_1}" ${fields})
    continue()
  endif()
  list(POP_FRONT fields folder)
  set("layer_of_${folder}" "${name}")
  set("allowed_${name}" "${name}" ${fields})
  list(APPEND folders "${folder}")
endforeach()

file(GLOB_RECURSE sources RELATIVE "${TAVO_ROOT}"
  "${TAVO_ROOT}/tavo/*.hpp" "${TAVO_ROOT}/tavo/*.cpp" "${TAVO_ROOT}/tavo/*.h"
  "${TAVO_ROOT}/src/*.hpp" "${TAVO_ROOT}/src/*.cpp" "${TAVO_ROOT}/src/*.h")
list(SORT sources)

set(problems "")
foreach(source IN LISTS sources)
  get_filename_component(folder "${source}" DIRECTORY)
  if(NOT DEFINED "layer_of_${folder}")
    list(APPEND problems "${source}: its folder ${folder} is in no layer of cmake/layers.txt")
    continue()
  endif()
  set(layer "${layer_of_${folder}}")
  file(STRINGS "${TAVO_ROOT}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS includes)
    if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(target "${CMAKE_MATCH_1}")
      get_filename_component(target_folder "${target}" DIRECTORY)
      if(NOT DEFINED "layer_of_${target_folder}")
        list(APPEND problems "${source} (${layer}): #include \"${target}\" is in no layer")
        continue()
      endif()
      set(target_layer "${layer_of_${target_folder}}")
      if(NOT target_layer IN_LIST "allowed_${layer}")
        list(JOIN "allowed_${layer}" ", " allowed)
        list(APPEND problems
          "${source} (${layer}): #include \"${target}\" is in ${target_layer}; ${layer} may include only ${allowed}")
      endif()
    elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      set(header "${CMAKE_MATCH_1}")
      if(DEFINED "system_${header}" AND NOT layer IN_LIST "system_${header}")
        list(JOIN "system_${header}" ", " allowed)
        list(APPEND problems "${source} (${layer}): #include <${header}> is for ${allowed} only")
      endif()
    endif()
  endforeach()
endforeach()

if(problems)
  list(LENGTH problems count)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "${count} include(s) against the layers of cmake/layers.txt:\n  ${text}")
endif()
