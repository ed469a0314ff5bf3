# Target `installers`: the program packaged as an NSIS setup program and as an MSI, both from
# the manifest's values. Each package ships its own copy of the program whose installer-kind
# marker names that package, so one build of the program serves both.
find_program(TARVEX_MAKENSIS makensis)
find_program(TARVEX_WIXL wixl)
find_program(TARVEX_MSIBUILD msibuild)
if(NOT TARVEX_MAKENSIS OR NOT TARVEX_WIXL OR NOT TARVEX_MSIBUILD)
  message(STATUS "installers: makensis, wixl or msibuild is missing (Debian packages nsis, wixl, msitools); no target installers")
  return()
endif()

set(_pkg ${PROJECT_SOURCE_DIR}/packaging/windows)
set(_out ${CMAKE_BINARY_DIR}/installers)
set(_program tarvex-vision-desktop)
set(_stem "Tarvex_Didoza_${TARVEX_PRODUCT_VERSION}_x64")
set(TARVEX_NSIS_PACKAGE ${_out}/${_stem}-setup.exe)
set(TARVEX_MSI_PACKAGE ${_out}/${_stem}_en-US.msi)

# One upgrade identity for every version: derived from the identifier, never from the version.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/manifest/manifest.hpp _id REGEX "kAppIdentifier = ")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" TARVEX_APP_IDENTIFIER "${_id}")
set(_ns 6ba7b810-9dad-11d1-80b4-00c04fd430c8)  # the DNS namespace of RFC 4122
string(UUID TARVEX_MSI_UPGRADE_CODE NAMESPACE ${_ns} NAME "${TARVEX_APP_IDENTIFIER}/msi-upgrade" TYPE SHA1 UPPER)
string(UUID TARVEX_MSI_PROGRAM_GUID NAMESPACE ${_ns} NAME "${TARVEX_APP_IDENTIFIER}/msi-program" TYPE SHA1 UPPER)
string(UUID TARVEX_MSI_SHORTCUT_GUID NAMESPACE ${_ns} NAME "${TARVEX_APP_IDENTIFIER}/msi-shortcut" TYPE SHA1 UPPER)

# The desktop backend loads the web view's loader from beside the program: it ships too.
set(_loader_copy)
set(_nsis_loader)
set(TARVEX_MSI_LOADER_FILE "")
if(TARVEX_WEBVIEW2_LOADER)
  set(_nsis_loader "-DLOADER_DLL=WebView2Loader.dll")
  set(TARVEX_MSI_LOADER_FILE "<File Id=\"WebViewLoader\" Name=\"WebView2Loader.dll\" Source=\"@TARVEX_PACKAGE_PROGRAM_DIR@/WebView2Loader.dll\"/>")
endif()

set(_packages)
foreach(kind msi nsis)
  set(_dir ${_out}/${kind}-program)
  set(_files ${_dir}/${_program}.exe ${_dir}/${_program}-app.exe)
  set(_loader_copy)
  if(TARVEX_WEBVIEW2_LOADER)
    list(APPEND _files ${_dir}/WebView2Loader.dll)
    set(_loader_copy COMMAND ${CMAKE_COMMAND} -E copy ${TARVEX_WEBVIEW2_LOADER} ${_dir}/WebView2Loader.dll)
  endif()
  add_custom_command(OUTPUT ${_files}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${_program}> ${_dir}/${_program}.exe
    COMMAND ${Python3_EXECUTABLE} ${_pkg}/set_installer_kind.py $<TARGET_FILE:${_program}-app> ${_dir}/${_program}-app.exe ${kind}
    ${_loader_copy}
    DEPENDS ${_program} ${_program}-app ${_pkg}/set_installer_kind.py VERBATIM)
  set(_program_files_${kind} ${_files})
endforeach()

# The program's AppUserModelID (as the program derives it from the identifier) on the Start
# menu shortcuts, so that the taskbar, pinning and notifications know one program.
string(REGEX REPLACE "[^A-Za-z0-9.-]" "" TARVEX_APP_USER_MODEL_ID "${TARVEX_APP_IDENTIFIER}")
string(SUBSTRING "${TARVEX_APP_USER_MODEL_ID}" 0 128 TARVEX_APP_USER_MODEL_ID)

add_custom_command(OUTPUT ${TARVEX_NSIS_PACKAGE}
  COMMAND ${TARVEX_MAKENSIS} -V2 -NOCD
    "-DPRODUCT_NAME=${TARVEX_PRODUCT_NAME}" "-DCOMPANY=${TARVEX_COMPANY_NAME}"
    "-DIDENTIFIER=${TARVEX_APP_IDENTIFIER}" "-DVERSION=${TARVEX_PRODUCT_VERSION}"
    "-DAPP_USER_MODEL_ID=${TARVEX_APP_USER_MODEL_ID}"
    "-DICON=${TARVEX_ICO_FILE}" "-DPROGRAM_DIR=${_out}/nsis-program" "-DOUT_FILE=${TARVEX_NSIS_PACKAGE}"
    ${_nsis_loader}
    ${_pkg}/setup.nsi
  DEPENDS ${_pkg}/setup.nsi ${_pkg}/program_args.nsh ${_program_files_nsis} ${TARVEX_ICO_FILE} VERBATIM)

# wixl takes the files by paths relative to its working folder.
set(TARVEX_PACKAGE_PROGRAM_DIR msi-program)
string(CONFIGURE "${TARVEX_MSI_LOADER_FILE}" TARVEX_MSI_LOADER_FILE @ONLY)
configure_file(${_pkg}/package.wxs.in ${_out}/package.wxs @ONLY)
add_custom_command(OUTPUT ${TARVEX_MSI_PACKAGE}
  COMMAND ${CMAKE_COMMAND} -E copy ${TARVEX_ICO_FILE} ${_out}/program.ico
  COMMAND ${TARVEX_WIXL} -a x64 -o ${TARVEX_MSI_PACKAGE} package.wxs
  # wixl has no ShortcutProperty: the table Windows Installer 5 reads is added to the package.
  COMMAND ${TARVEX_MSIBUILD} ${TARVEX_MSI_PACKAGE}
    -q "CREATE TABLE `MsiShortcutProperty` (`MsiShortcutProperty` CHAR(72) NOT NULL, `Shortcut_` CHAR(72) NOT NULL, `PropertyKey` CHAR(0) NOT NULL, `PropVariantValue` CHAR(0) NOT NULL PRIMARY KEY `MsiShortcutProperty`)"
    -q "INSERT INTO `MsiShortcutProperty` (`MsiShortcutProperty`, `Shortcut_`, `PropertyKey`, `PropVariantValue`) VALUES ('ProgramShortcutAppId', 'ProgramShortcut', 'System.AppUserModel.ID', '${TARVEX_APP_USER_MODEL_ID}')"
  WORKING_DIRECTORY ${_out}
  DEPENDS ${_out}/package.wxs ${_program_files_msi} ${TARVEX_ICO_FILE} VERBATIM)

add_custom_target(installers DEPENDS ${TARVEX_NSIS_PACKAGE} ${TARVEX_MSI_PACKAGE})
