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

# Authenticode: the company's key signs every file it ships, with osslsigncode. The key is the
# company's, never in the repository: a PKCS#12 file (password from a file or from the variable
# TARVEX_SIGN_PASSWORD at build time) or a PKCS#11 token. Without one the packages are unsigned.
set(TARVEX_SIGN_PKCS12 "" CACHE FILEPATH "PKCS#12 file with the code-signing certificate and key")
set(TARVEX_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File whose first line is the PKCS#12 password (else TARVEX_SIGN_PASSWORD)")
set(TARVEX_SIGN_PKCS11_MODULE "" CACHE FILEPATH "PKCS#11 module of the token holding the code-signing key")
set(TARVEX_SIGN_PKCS11_ENGINE "" CACHE FILEPATH "OpenSSL PKCS#11 engine (optional)")
set(TARVEX_SIGN_PKCS11_KEY "" CACHE STRING "PKCS#11 URI of the code-signing key")
set(TARVEX_SIGN_PKCS11_CERT "" CACHE STRING "PKCS#11 URI of the certificate, or a PEM file of it and its chain")
set(TARVEX_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamp authority (optional)")
function(_tarvex_json_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()
set(_sign)
if(TARVEX_SIGN_PKCS12 OR TARVEX_SIGN_PKCS11_MODULE)
  find_program(TARVEX_OSSLSIGNCODE osslsigncode)
  if(NOT TARVEX_OSSLSIGNCODE)
    message(FATAL_ERROR "signing needs osslsigncode (Debian package osslsigncode)")
  endif()
  if(TARVEX_SIGN_PKCS12 AND TARVEX_SIGN_PKCS11_MODULE)
    message(FATAL_ERROR "sign with TARVEX_SIGN_PKCS12 or with TARVEX_SIGN_PKCS11_MODULE, not both")
  endif()
  if(TARVEX_SIGN_PKCS11_MODULE AND (TARVEX_SIGN_PKCS11_KEY STREQUAL "" OR TARVEX_SIGN_PKCS11_CERT STREQUAL ""))
    message(FATAL_ERROR "a PKCS#11 token needs TARVEX_SIGN_PKCS11_KEY and TARVEX_SIGN_PKCS11_CERT")
  endif()
  if(TARVEX_SIGN_TIMESTAMP_URL AND NOT TARVEX_SIGN_TIMESTAMP_URL MATCHES "^https?://")
    message(FATAL_ERROR "TARVEX_SIGN_TIMESTAMP_URL must be an http or https address: '${TARVEX_SIGN_TIMESTAMP_URL}'")
  endif()
  set(_cfg "{}")
  foreach(pair pkcs12:PKCS12 password_file:PASSWORD_FILE pkcs11_module:PKCS11_MODULE engine:PKCS11_ENGINE
               key:PKCS11_KEY cert:PKCS11_CERT timestamp_url:TIMESTAMP_URL)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 _k)
    list(GET pair 1 _v)
    if(NOT TARVEX_SIGN_${_v} STREQUAL "")
      _tarvex_json_string(_j "${TARVEX_SIGN_${_v}}")
      string(JSON _cfg SET "${_cfg}" ${_k} "${_j}")
    endif()
  endforeach()
  _tarvex_json_string(_j "${TARVEX_PRODUCT_NAME}")
  string(JSON _cfg SET "${_cfg}" description "${_j}")
  _tarvex_json_string(_j "https://${TARVEX_WEBSITE_HOST}/")
  string(JSON _cfg SET "${_cfg}" url "${_j}")
  file(CONFIGURE OUTPUT ${_out}/sign.json CONTENT "${_cfg}\n" @ONLY)
  set(_sign ${Python3_EXECUTABLE} ${_pkg}/sign.py --config ${_out}/sign.json)
  message(STATUS "installers: Authenticode-signed with osslsigncode")
else()
  message(STATUS "installers: unsigned (no TARVEX_SIGN_PKCS12 or TARVEX_SIGN_PKCS11_MODULE)")
endif()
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
string(UUID TARVEX_MSI_AUTOSTART_GUID NAMESPACE ${_ns} NAME "${TARVEX_APP_IDENTIFIER}/msi-autostart" TYPE SHA1 UPPER)

# The desktop backend loads the web view's loader from beside the program: it ships too.
set(_loader_copy)
set(_nsis_loader)
set(TARVEX_MSI_LOADER_FILE "")
if(TARVEX_WEBVIEW2_LOADER)
  set(_nsis_loader "-DLOADER_DLL=WebView2Loader.dll")
  set(TARVEX_MSI_LOADER_FILE "<File Id=\"WebViewLoader\" Name=\"WebView2Loader.dll\" Source=\"@TARVEX_PACKAGE_PROGRAM_DIR@/WebView2Loader.dll\"/>")
endif()

set(_sign_depends)
set(_nsis_sign)
set(_msi_sign)
if(_sign)
  set(_sign_depends ${_pkg}/sign.py ${_out}/sign.json)
  # makensis runs it on the setup program it wrote and on the uninstaller before it goes in.
  list(JOIN _sign "\" \"" _sign_line)
  set(_nsis_sign "-DSIGN_COMMAND=\"${_sign_line}\"")
  set(_msi_sign COMMAND ${_sign} ${TARVEX_MSI_PACKAGE})
endif()

set(_packages)
foreach(kind msi nsis)
  set(_dir ${_out}/${kind}-program)
  set(_files ${_dir}/${_program}.exe ${_dir}/${_program}-app.exe ${_dir}/${_program}-relaunch.exe)
  set(_loader_copy)
  set(_sign_programs)
  if(_sign)
    # The loader is Microsoft's, signed by Microsoft: only the company's own files are signed here.
    set(_sign_programs COMMAND ${_sign} ${_dir}/${_program}.exe ${_dir}/${_program}-app.exe ${_dir}/${_program}-relaunch.exe)
  endif()
  if(TARVEX_WEBVIEW2_LOADER)
    list(APPEND _files ${_dir}/WebView2Loader.dll)
    set(_loader_copy COMMAND ${CMAKE_COMMAND} -E copy ${TARVEX_WEBVIEW2_LOADER} ${_dir}/WebView2Loader.dll)
  endif()
  add_custom_command(OUTPUT ${_files}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${_program}> ${_dir}/${_program}.exe
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${_program}-relaunch> ${_dir}/${_program}-relaunch.exe
    COMMAND ${Python3_EXECUTABLE} ${_pkg}/set_installer_kind.py $<TARGET_FILE:${_program}-app> ${_dir}/${_program}-app.exe ${kind}
    # After the marker: signing covers the file as it ships.
    ${_sign_programs}
    ${_loader_copy}
    DEPENDS ${_program} ${_program}-app ${_program}-relaunch ${_pkg}/set_installer_kind.py ${_sign_depends} VERBATIM)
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
    ${_nsis_loader} ${_nsis_sign}
    ${_pkg}/setup.nsi
  DEPENDS ${_pkg}/setup.nsi ${_pkg}/program_args.nsh ${_program_files_nsis} ${TARVEX_ICO_FILE} ${_sign_depends}
  VERBATIM)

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
  # On unless AUTOSTART=0; an upgrade (WIX_UPGRADE_DETECTED) only where the older copy had it.
  COMMAND ${TARVEX_MSIBUILD} ${TARVEX_MSI_PACKAGE} -q
    "UPDATE `Component` SET `Condition` = 'AUTOSTART AND AUTOSTART <> \"0\" AND (PREVIOUSAUTOSTART OR NOT WIX_UPGRADE_DETECTED)' WHERE `Component` = 'AutoStart'"
  ${_msi_sign}
  WORKING_DIRECTORY ${_out}
  DEPENDS ${_out}/package.wxs ${_program_files_msi} ${TARVEX_ICO_FILE} ${_sign_depends} VERBATIM)

add_custom_target(installers DEPENDS ${TARVEX_NSIS_PACKAGE} ${TARVEX_MSI_PACKAGE})
set_target_properties(installers PROPERTIES NSIS_PACKAGE ${TARVEX_NSIS_PACKAGE} MSI_PACKAGE ${TARVEX_MSI_PACKAGE})
