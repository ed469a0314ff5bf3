# The program file's resources from the manifest's values: icon group 32512 (six PNG images),
# the version resource and the application manifest, compiled by windres.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_icons ${PROJECT_SOURCE_DIR}/src/manifest/icons)
set(_png_files)
foreach(size 16 24 32 48 64 256)
  list(APPEND _png_files ${_icons}/${size}x${size}.png)
endforeach()
set(TARVEX_ICO_FILE ${CMAKE_BINARY_DIR}/generated/windows/program.ico)
add_custom_command(OUTPUT ${TARVEX_ICO_FILE}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/make_ico.py ${TARVEX_ICO_FILE} ${_png_files}
  DEPENDS ${_png_files} ${PROJECT_SOURCE_DIR}/cmake/make_ico.py VERBATIM)
add_custom_target(tarvex_program_ico DEPENDS ${TARVEX_ICO_FILE})

# The values the program's code has: product name and company from the manifest header.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/manifest/manifest.hpp _name REGEX "kProductName = ")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" TARVEX_PRODUCT_NAME "${_name}")
file(STRINGS ${PROJECT_SOURCE_DIR}/src/manifest/manifest.hpp _company REGEX "kCompanyName = ")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" TARVEX_COMPANY_NAME "${_company}")
string(REPLACE "." "," TARVEX_VERSION_COMMAS "${TARVEX_PRODUCT_VERSION}")
set(TARVEX_APP_MANIFEST ${PROJECT_SOURCE_DIR}/src/manifest/windows/app.manifest)
set(TARVEX_RC_FILE ${CMAKE_BINARY_DIR}/generated/windows/resources.rc)
configure_file(${PROJECT_SOURCE_DIR}/src/manifest/windows/resources.rc.in ${TARVEX_RC_FILE} @ONLY)
set_source_files_properties(${TARVEX_RC_FILE} PROPERTIES OBJECT_DEPENDS "${TARVEX_ICO_FILE};${TARVEX_APP_MANIFEST}")

function(tarvex_windows_resources target)
  target_sources(${target} PRIVATE ${TARVEX_RC_FILE})
  add_dependencies(${target} tarvex_program_ico)
endfunction()
