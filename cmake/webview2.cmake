# The WebView2 SDK for the Windows backend: fetched from NuGet by scripts/webview2-sdk (cached
# beside the cross-built libraries, never in the clone). Headers compile with MinGW through the
# backend's compat folder; the loader ships as WebView2Loader.dll beside the program.
include(${CMAKE_CURRENT_LIST_DIR}/cached_folder.cmake)
tarvex_cached_folder(TARVEX_WEBVIEW2_SDK webview2-sdk
  "Folder of the Microsoft.Web.WebView2 package (the last line scripts/webview2-sdk prints)")
set(TARVEX_WEBVIEW2_LOADER "${TARVEX_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll" CACHE INTERNAL "")
if(NOT EXISTS "${TARVEX_WEBVIEW2_SDK}/build/native/include/WebView2.h" OR NOT EXISTS "${TARVEX_WEBVIEW2_LOADER}")
  message(FATAL_ERROR "TARVEX_WEBVIEW2_SDK does not hold the WebView2 SDK: '${TARVEX_WEBVIEW2_SDK}'")
endif()
add_library(TarvexWin::WebView2 INTERFACE IMPORTED GLOBAL)
set_target_properties(TarvexWin::WebView2 PROPERTIES
  # The SDK's headers are not ours: their warnings (MSVC pragmas) are not either.
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${PROJECT_SOURCE_DIR}/src/shell/backend/win32/compat;${TARVEX_WEBVIEW2_SDK}/build/native/include"
  INTERFACE_INCLUDE_DIRECTORIES "${PROJECT_SOURCE_DIR}/src/shell/backend/win32/compat;${TARVEX_WEBVIEW2_SDK}/build/native/include"
  INTERFACE_COMPILE_OPTIONS "-Wno-unknown-pragmas")

# Copies the loader next to a target's program file.
function(tarvex_webview2_loader target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${TARVEX_WEBVIEW2_LOADER}" "$<TARGET_FILE_DIR:${target}>/WebView2Loader.dll"
    VERBATIM)
endfunction()
