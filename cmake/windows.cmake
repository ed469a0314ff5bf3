# Windows: the libraries Debian ships only for Linux come from scripts/windows-deps (static,
# cached outside the clone); zlib from Debian's MinGW package; nlohmann-json from Debian's
# header package. Every target gets the same names as the Linux build's pkg-config targets.
include(${CMAKE_CURRENT_LIST_DIR}/cached_folder.cmake)
tarvex_cached_folder(TARVEX_WINDOWS_DEPS windows-deps
  "Prefix of the cross-built libraries (the last line scripts/windows-deps prints)")
if(NOT EXISTS "${TARVEX_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "TARVEX_WINDOWS_DEPS does not hold a finished build: '${TARVEX_WINDOWS_DEPS}'")
endif()
set(_deps "${TARVEX_WINDOWS_DEPS}")
set(_sys "/usr/${TARVEX_MINGW_HOST}")

function(_tarvex_imported name)
  cmake_parse_arguments(I "" "" "LIBS;DEFS;INCLUDES" ${ARGN})
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${I_INCLUDES}"
    INTERFACE_LINK_LIBRARIES "${I_LIBS}"
    INTERFACE_COMPILE_DEFINITIONS "${I_DEFS}")
endfunction()

_tarvex_imported(PkgConfig::SODIUM INCLUDES ${_deps}/include LIBS "${_deps}/lib/libsodium.a;advapi32" DEFS SODIUM_STATIC)
_tarvex_imported(PkgConfig::BROTLI INCLUDES ${_deps}/include
  LIBS "${_deps}/lib/libbrotlienc-static.a;${_deps}/lib/libbrotlidec-static.a;${_deps}/lib/libbrotlicommon-static.a")
_tarvex_imported(PkgConfig::LIBARCHIVE INCLUDES ${_deps}/include
  LIBS "${_deps}/lib/libarchive_static.a;${_sys}/lib/libz.a;advapi32" DEFS LIBARCHIVE_STATIC)
_tarvex_imported(PkgConfig::PNG INCLUDES ${_deps}/include LIBS "${_deps}/lib/libpng16.a;${_sys}/lib/libz.a")
_tarvex_imported(TarvexWin::HTTP LIBS "winhttp;crypt32")
set(TARVEX_HTTP_LIBS TarvexWin::HTTP)

# nlohmann-json is header-only: its folder alone, not the whole of /usr/include.
set(_json_root "${CMAKE_BINARY_DIR}/windows-include")
file(MAKE_DIRECTORY "${_json_root}")
file(CREATE_LINK /usr/include/nlohmann "${_json_root}/nlohmann" SYMBOLIC)
_tarvex_imported(nlohmann_json::nlohmann_json INCLUDES "${_json_root}")

# The shell's platform halves need these system libraries.
set(TARVEX_WIN32_LIBS shell32 ole32 advapi32 userenv crypt32)

# On Windows the trust store is the system's: a test CA goes into it, never beside it.
if(NOT TARVEX_EXTRA_CA_FILE STREQUAL "")
  message(FATAL_ERROR "TARVEX_EXTRA_CA_FILE is not used on Windows: add the CA to the certificate store")
endif()
