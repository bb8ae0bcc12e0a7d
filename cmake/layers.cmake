# One OBJECT library per folder of src/ (tarn_<folder>), as src/layers.txt declares them: its
# "core" lines in order, each folder linked to the folders its line names. A folder's files
# therefore compile against its own headers and those of the folders below it only (all
# headers sit under src/, so the include path cannot enforce this; scripts/check_layers
# does).
#
# Before including this file, set for any folder that needs more than tarn_common:
#   TARN_LAYER_LIBS_<folder>     third-party libraries its files use
#   TARN_LAYER_SOURCES_<folder>  sources generated for it
# Sets TARN_CORE_LAYERS: the folders, lowest first.
#
# Every library compiles with the usage requirements of tarn_common, so that the compile
# definitions of all of them agree and they can share one precompiled header (the lowest
# folder's).

set(TARN_CORE_LAYERS "")
file(STRINGS "${CMAKE_SOURCE_DIR}/src/layers.txt" _tarn_layer_lines REGEX "^core[ \t]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/layers.txt")
foreach(_line IN LISTS _tarn_layer_lines)
  string(REGEX REPLACE "#.*" "" _line "${_line}")
  string(STRIP "${_line}" _line)
  string(REGEX REPLACE "[ \t]+" ";" _words "${_line}")
  list(POP_FRONT _words _kind _folder)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${_folder}/*.cpp")
  add_library(tarn_${_folder} OBJECT ${_sources} ${TARN_LAYER_SOURCES_${_folder}})
  target_link_libraries(tarn_${_folder} PUBLIC tarn_common ${TARN_LAYER_LIBS_${_folder}})
  foreach(_below IN LISTS _words)
    if(NOT _below IN_LIST TARN_CORE_LAYERS)
      message(FATAL_ERROR "src/layers.txt: ${_folder} names ${_below}, which is not a core folder above it")
    endif()
    target_link_libraries(tarn_${_folder} PUBLIC tarn_${_below})
  endforeach()
  if(TARN_CORE_LAYERS)
    list(GET TARN_CORE_LAYERS 0 _lowest)
    target_precompile_headers(tarn_${_folder} REUSE_FROM tarn_${_lowest})
  else()
    target_precompile_headers(tarn_${_folder} PRIVATE "${CMAKE_SOURCE_DIR}/src/pch.h")
  endif()
  list(APPEND TARN_CORE_LAYERS ${_folder})
endforeach()
