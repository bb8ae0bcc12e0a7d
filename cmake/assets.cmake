# Embeds the web assets (status page, interactive API page) into the server folder's library.
# The interactive page's files come from the Python package that ships its distribution,
# found through the Python interpreter of the build.
#
# Sets TARN_ASSET_SOURCES: one generated .cpp per asset, each defining a
# std::string_view in tarn::web::embedded named after the asset (see web_assets.cpp).

find_package(Python 3.11 REQUIRED COMPONENTS Interpreter)

set(_tarn_ui_package "swagger-ui-bundle==1.1.0")
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
          "import swagger_ui_bundle; print(swagger_ui_bundle.swagger_ui_path, end='')"
  RESULT_VARIABLE _tarn_ui_result
  OUTPUT_VARIABLE TARN_SWAGGER_UI_DIR
  ERROR_VARIABLE _tarn_ui_error)
if(NOT _tarn_ui_result EQUAL 0 OR NOT IS_DIRECTORY "${TARN_SWAGGER_UI_DIR}")
  message(FATAL_ERROR
    "The interactive API page needs the files of the Python package ${_tarn_ui_package}, "
    "which the interpreter ${Python_EXECUTABLE} cannot import:\n${_tarn_ui_error}\n"
    "Install it with:\n  \"${Python_EXECUTABLE}\" -m pip install ${_tarn_ui_package}\n"
    "or point the build at an interpreter that has it with -DPython_EXECUTABLE=...")
endif()
message(STATUS "Interactive API page assets: ${TARN_SWAGGER_UI_DIR}")

# symbol  source file
set(_tarn_assets
  status_page_html       "${CMAKE_SOURCE_DIR}/src/server/status_page.html"
  api_index_html         "${CMAKE_SOURCE_DIR}/src/server/api_index.html"
  swagger_ui_bundle_js   "${TARN_SWAGGER_UI_DIR}/swagger-ui-bundle.js"
  swagger_ui_css         "${TARN_SWAGGER_UI_DIR}/swagger-ui.css"
  favicon_16x16_png      "${TARN_SWAGGER_UI_DIR}/favicon-16x16.png"
  favicon_32x32_png      "${TARN_SWAGGER_UI_DIR}/favicon-32x32.png")

set(_tarn_embedder "${CMAKE_SOURCE_DIR}/cmake/embed_assets.py")
set(TARN_ASSET_SOURCES "")
list(LENGTH _tarn_assets _tarn_asset_count)
math(EXPR _tarn_last "${_tarn_asset_count} - 1")
foreach(i RANGE 0 ${_tarn_last} 2)
  math(EXPR j "${i} + 1")
  list(GET _tarn_assets ${i} _symbol)
  list(GET _tarn_assets ${j} _source)
  if(NOT EXISTS "${_source}")
    message(FATAL_ERROR "Web asset ${_source} is missing; reinstall ${_tarn_ui_package}.")
  endif()
  set(_generated "${CMAKE_BINARY_DIR}/generated/web_assets/${_symbol}.cpp")
  add_custom_command(
    OUTPUT "${_generated}"
    COMMAND "${Python_EXECUTABLE}" "${_tarn_embedder}" ${_symbol} "${_source}" "${_generated}"
    DEPENDS "${_source}" "${_tarn_embedder}"
    COMMENT "Embedding ${_source}"
    VERBATIM)
  list(APPEND TARN_ASSET_SOURCES "${_generated}")
endforeach()
# Plain byte tables: the core's precompiled header would only slow them down.
set_source_files_properties(${TARN_ASSET_SOURCES} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
