# Target `linux-package`: the Debian package tarvex-vision-desktop_<version>_amd64.deb in the build
# folder, made by CPack's DEB generator from the install rules below. The program and its page
# extension live under /usr/lib/<package>/ (the program finds the extension beside its own file),
# the launcher is on PATH through a link. The package's copy records the installer kind DEB, so
# that it leaves its updates to apt; its maintainer scripts add the vendor's apt repository.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(TARVEX_GPG gpg REQUIRED)

set(TARVEX_APT_KEY_FILE "${PROJECT_SOURCE_DIR}/packaging/linux/archive-key.asc" CACHE FILEPATH
  "The OpenPGP public key (armored or binary) that signs the company's apt repository")
set(TARVEX_APT_URL "" CACHE STRING "The apt repository's address; empty: the folder of TARVEX_UPDATE_ENDPOINT")
set(TARVEX_DEB_MAINTAINER "Tarvex Company <packages@tarvex.example>" CACHE STRING "The package's maintainer field")

set(_pkg_src ${PROJECT_SOURCE_DIR}/packaging/linux)
set(_stage ${CMAKE_BINARY_DIR}/linux-package)
file(MAKE_DIRECTORY ${_stage})

# The manifest's values, as the program has them.
foreach(pair "kProductName;TARVEX_PRODUCT_NAME" "kCompanyName;TARVEX_COMPANY_NAME"
             "kAppIdentifier;TARVEX_APP_IDENTIFIER" "kPackageName;TARVEX_DEB_PACKAGE")
  list(GET pair 0 _key)
  list(GET pair 1 _var)
  file(STRINGS ${PROJECT_SOURCE_DIR}/src/manifest/manifest.hpp _line REGEX "${_key} = ")
  string(REGEX REPLACE ".*\"(.*)\".*" "\\1" ${_var} "${_line}")
endforeach()
string(TOUPPER "${TARVEX_DEB_PACKAGE}" TARVEX_DEB_PACKAGE_UPPER)
# The package description names the other platforms; a Linux menu shows only what follows it.
set(TARVEX_DEB_SUMMARY "Live cameras, link status and alerts for every location")
# What the engine plays camera video with (docs/linux.md): an H.264 decoder, from libav or from
# the bad plugins (openh264), and the good plugins' demuxers and VP8/VP9 and JPEG decoders.
set(TARVEX_DEB_MEDIA_DEPENDS "gstreamer1.0-libav | gstreamer1.0-plugins-bad, gstreamer1.0-plugins-good")
string(TIMESTAMP TARVEX_DEB_DATE "%Y-%m-%d" UTC)  # SOURCE_DATE_EPOCH, when set, fixes it
string(TIMESTAMP TARVEX_DEB_YEAR "%Y" UTC)
string(TIMESTAMP TARVEX_DEB_CHANGELOG_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)

if(TARVEX_APT_URL STREQUAL "")
  string(REGEX REPLACE "/[^/]*$" "/" TARVEX_APT_URL "${TARVEX_UPDATE_ENDPOINT}")
endif()
if(NOT TARVEX_APT_URL MATCHES "^https://[^/ ]+/([^ ]*/)?$")
  message(FATAL_ERROR "TARVEX_APT_URL must be an https address ending in /: '${TARVEX_APT_URL}'")
endif()
set(TARVEX_APT_SUITE stable)
set(TARVEX_APT_COMPONENT main)
set(TARVEX_APT_KEYRING /usr/share/keyrings/${TARVEX_DEB_PACKAGE}.gpg)

# The repository key as apt reads it (a binary keyring of exactly one public key), through a
# throw-away gpg home so that nothing of the builder's own keys is touched.
set(_gnupg ${CMAKE_BINARY_DIR}/CMakeFiles/tarvex-apt-gnupg)
file(REMOVE_RECURSE ${_gnupg})
file(MAKE_DIRECTORY ${_gnupg})
file(CHMOD ${_gnupg} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(COMMAND ${TARVEX_GPG} --batch --quiet --homedir ${_gnupg} --import ${TARVEX_APT_KEY_FILE}
  RESULT_VARIABLE _rc ERROR_VARIABLE _err)
execute_process(COMMAND ${TARVEX_GPG} --batch --homedir ${_gnupg} --with-colons --list-keys
  OUTPUT_VARIABLE _keys ERROR_QUIET)
execute_process(COMMAND ${TARVEX_GPG} --batch --homedir ${_gnupg} --with-colons --list-secret-keys
  OUTPUT_VARIABLE _secret ERROR_QUIET)
string(REGEX MATCHALL "(^|\n)pub:" _pubs "${_keys}")
list(LENGTH _pubs _npub)
if(NOT _rc EQUAL 0 OR NOT _npub EQUAL 1 OR NOT _secret STREQUAL "")
  message(FATAL_ERROR "TARVEX_APT_KEY_FILE must hold exactly one OpenPGP public key and no secret key: "
    "'${TARVEX_APT_KEY_FILE}' ${_err}")
endif()
execute_process(COMMAND ${TARVEX_GPG} --batch --yes --homedir ${_gnupg} --export --output ${_stage}/keyring.gpg
  RESULT_VARIABLE _rc)
execute_process(COMMAND gpgconf --homedir ${_gnupg} --kill all OUTPUT_QUIET ERROR_QUIET)
file(REMOVE_RECURSE ${_gnupg})
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "the apt key could not be exported from '${TARVEX_APT_KEY_FILE}'")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TARVEX_APT_KEY_FILE})

set(_desktop ${_stage}/${TARVEX_APP_IDENTIFIER}.desktop)
set(_metainfo ${_stage}/${TARVEX_APP_IDENTIFIER}.metainfo.xml)
configure_file(${_pkg_src}/desktop.in ${_desktop} @ONLY)
# Start at sign-in, on by default as on Windows. The entry has the menu entry's name, so that the
# desktop's startup settings turn it off with a copy of the user's own (Hidden=true in
# ~/.config/autostart). A file under /etc is a configuration file: an administrator's edit
# (or removal) stays across upgrades.
set(_autostart ${_stage}/autostart/${TARVEX_APP_IDENTIFIER}.desktop)
configure_file(${_pkg_src}/autostart.in ${_autostart} @ONLY)
file(WRITE ${_stage}/conffiles "/etc/xdg/autostart/${TARVEX_APP_IDENTIFIER}.desktop\n")
configure_file(${_pkg_src}/metainfo.xml.in ${_metainfo} @ONLY)
configure_file(${_pkg_src}/copyright.in ${_stage}/copyright @ONLY)
configure_file(${_pkg_src}/changelog.in ${_stage}/changelog @ONLY)
configure_file(${_pkg_src}/manpage.1.in ${_stage}/${TARVEX_DEB_PACKAGE}.1 @ONLY)
# Maintainer scripts: executable, as dpkg runs them.
configure_file(${_pkg_src}/postinst.in ${_stage}/postinst @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
configure_file(${_pkg_src}/postrm.in ${_stage}/postrm @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Compressed without a name or time in the header, as Debian's policy asks.
set(_gzipped)
foreach(f changelog ${TARVEX_DEB_PACKAGE}.1)
  add_custom_command(OUTPUT ${_stage}/${f}.gz
    COMMAND sh -c "gzip -9n < '${_stage}/${f}' > '${_stage}/${f}.gz'"
    DEPENDS ${_stage}/${f} VERBATIM)
  list(APPEND _gzipped ${_stage}/${f}.gz)
endforeach()

# The package's copy of the program records the DEB kind; the build's own copy stays as it is.
# Debug information repeats the marker's text, so the copy is stripped first. CPack strips only
# what install(TARGETS) installs: this copy and the page extension are stripped here, as
# Debian's dh_strip would.
set(_program ${TARVEX_DEB_PACKAGE})
set(_deb_app ${_stage}/${_program}-app)
add_custom_command(OUTPUT ${_deb_app}
  COMMAND ${CMAKE_STRIP} --remove-section=.comment --remove-section=.note -o ${_deb_app}.stripped
    $<TARGET_FILE:${_program}-app>
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/packaging/windows/set_installer_kind.py
    ${_deb_app}.stripped ${_deb_app} deb
  COMMAND ${CMAKE_COMMAND} -E rm ${_deb_app}.stripped
  DEPENDS ${_program}-app ${PROJECT_SOURCE_DIR}/packaging/windows/set_installer_kind.py VERBATIM)
set(_page_ext)
if(TARGET tarvex_page_extension)
  get_target_property(_name tarvex_page_extension OUTPUT_NAME)
  set(_page_ext ${_stage}/${TARVEX_PAGE_EXTENSION_DIR}/${_name}${CMAKE_SHARED_MODULE_SUFFIX})
  add_custom_command(OUTPUT ${_page_ext}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_stage}/${TARVEX_PAGE_EXTENSION_DIR}
    COMMAND ${CMAKE_STRIP} --strip-unneeded --remove-section=.comment --remove-section=.note -o ${_page_ext}
      $<TARGET_FILE:tarvex_page_extension>
    DEPENDS tarvex_page_extension VERBATIM)
endif()
file(CREATE_LINK ../lib/${TARVEX_DEB_PACKAGE}/${_program} ${_stage}/bin-link SYMBOLIC)

# Symbols bound at start and the relocations read-only, as Debian builds its programs.
target_link_options(${_program} PRIVATE -Wl,-z,relro,-z,now)
target_link_options(${_program}-app PRIVATE -Wl,-z,relro,-z,now)
if(TARGET tarvex_page_extension)
  target_link_options(tarvex_page_extension PRIVATE -Wl,-z,relro,-z,now)
endif()

set(_lib lib/${TARVEX_DEB_PACKAGE})
set(_c COMPONENT tarvex_deb)
install(TARGETS ${_program} RUNTIME DESTINATION ${_lib} ${_c})
install(PROGRAMS ${_deb_app} DESTINATION ${_lib} ${_c})
if(_page_ext)
  install(FILES ${_page_ext} DESTINATION ${_lib}/${TARVEX_PAGE_EXTENSION_DIR} ${_c})
endif()
install(FILES ${_stage}/bin-link DESTINATION bin RENAME ${_program} ${_c})
install(FILES ${_desktop} DESTINATION share/applications ${_c})
install(FILES ${_autostart} DESTINATION /etc/xdg/autostart ${_c})
install(FILES ${_metainfo} DESTINATION share/metainfo ${_c})
foreach(size 16 24 32 48 64 256)
  install(FILES ${PROJECT_SOURCE_DIR}/src/manifest/icons/${size}x${size}.png
    DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME ${TARVEX_APP_IDENTIFIER}.png ${_c})
endforeach()
install(FILES ${_stage}/copyright ${_stage}/changelog.gz DESTINATION share/doc/${TARVEX_DEB_PACKAGE} ${_c})
install(FILES ${_stage}/${TARVEX_DEB_PACKAGE}.1.gz DESTINATION share/man/man1 ${_c})
install(FILES ${_stage}/keyring.gpg DESTINATION share/keyrings RENAME ${TARVEX_DEB_PACKAGE}.gpg ${_c})

set(TARVEX_DEB_FILE ${TARVEX_DEB_PACKAGE}_${TARVEX_PRODUCT_VERSION}_amd64.deb)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TARVEX_DEB_PACKAGE})
set(CPACK_PACKAGE_VERSION ${TARVEX_PRODUCT_VERSION})
set(CPACK_PACKAGE_VENDOR ${TARVEX_COMPANY_NAME})
set(CPACK_PACKAGE_CONTACT ${TARVEX_DEB_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};tarvex_deb;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME ${TARVEX_DEB_FILE})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TARVEX_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://${TARVEX_WEBSITE_HOST}/)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "desktop client of the ${TARVEX_PRODUCT_NAME} monitoring service
${TARVEX_PRODUCT_NAME} keeps the dashboard of the ${TARVEX_COMPANY_NAME} remote
monitoring service on the desktop: live cameras, link status and alerts
for every location, in a window of its own that lives on in the system
tray and raises desktop notifications.
.
Installing the package adds the vendor's apt repository, from which the
program's updates come.")
# The engine's package brings GStreamer's base and good plugins only; the H.264 decoder that
# most cameras need is merely recommended there. dpkg-shlibdeps adds the libraries after these.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${TARVEX_DEB_MEDIA_DEPENDS}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# GNOME shows no tray without this extension; with it turned on, a closed window lives on in the tray.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS gnome-shell-extension-appindicator)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_stage}/postinst ${_stage}/postrm ${_stage}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)

set(_deb ${CMAKE_BINARY_DIR}/${TARVEX_DEB_FILE})
set(_parts ${_program} ${_deb_app} ${_gzipped} ${_desktop} ${_autostart} ${_metainfo} ${_stage}/copyright ${_stage}/keyring.gpg
  ${_stage}/postinst ${_stage}/postrm)
if(_page_ext)
  list(APPEND _parts ${_page_ext})
endif()
add_custom_command(OUTPUT ${_deb}
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  DEPENDS ${_parts} ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR} VERBATIM)
# A sanitized build's package is not one that ships, and nothing tests it.
set(_tested OFF)
if(TARVEX_BUILD_TESTS AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  set(_tested ON)
endif()
if(TARVEX_EXTRA_CA_FILE STREQUAL "")
  # Test trees build it with everything else: their package tests read it.
  if(_tested)
    set(_all ALL)
  endif()
  add_custom_target(linux-package ${_all} DEPENDS ${_deb})
  set(TARVEX_DEB_PACKAGE_FILE ${_deb} PARENT_SCOPE)
  return()
endif()

# A package of a tree that trusts an extra CA would trust it on every machine it is installed
# on, once released: refused, as the Windows installers are.
add_custom_target(linux-package
  COMMAND ${CMAKE_COMMAND} -E echo
    "linux-package: this tree trusts TARVEX_EXTRA_CA_FILE (${TARVEX_EXTRA_CA_FILE}); a package of it would trust that CA wherever it is installed. Make packages in a tree configured without it."
  COMMAND ${CMAKE_COMMAND} -E false
  VERBATIM)
# The package tests' package comes from a tree of the same settings without the extra CA (the
# tests put the test CA into the system's store, in a private mount namespace). ccache serves
# its compiles from this tree's; its build checks only what changed.
if(_tested)
  # Beside this tree, at the same depth: the same compile commands, so ccache has them all.
  set(_tree ${CMAKE_BINARY_DIR}-package)
  set(_settings -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DTARVEX_BUILD_TESTS=OFF -DTARVEX_BUILD_BENCH=OFF
    -DTARVEX_WERROR=${TARVEX_WERROR} -DTARVEX_BACKEND=${TARVEX_BACKEND} -DTARVEX_EXTRA_CA_FILE=)
  foreach(v TARVEX_DASHBOARD_URL TARVEX_PRODUCT_DOMAIN TARVEX_WEBSITE_HOST TARVEX_UPDATE_ENDPOINT TARVEX_UPDATE_PUBKEY
            TARVEX_PRODUCT_VERSION TARVEX_INSTALLER_KIND TARVEX_UPDATE_MAX_BYTES TARVEX_UPDATE_CHECK_DELAY_MS
            TARVEX_APT_KEY_FILE TARVEX_APT_URL TARVEX_DEB_MAINTAINER)
    list(APPEND _settings "-D${v}=${${v}}")
  endforeach()
  add_custom_target(linux-package-for-tests ALL
    COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${_tree} -G ${CMAKE_GENERATOR} ${_settings} -Wno-dev
    COMMAND ${CMAKE_COMMAND} --build ${_tree} --target linux-package
    BYPRODUCTS ${_tree}/${TARVEX_DEB_FILE}
    VERBATIM)
  set(TARVEX_DEB_PACKAGE_FILE ${_tree}/${TARVEX_DEB_FILE} PARENT_SCOPE)
endif()
