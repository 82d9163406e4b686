# SPDX-License-Identifier: Apache-2.0
# Every install rule, and the two Debian packages CPack makes from them: "zarnith" (the tray
# program, zarnith-connect, the desktop entry and icon) and "zarnith-server" (the server and its
# systemd units). scripts/package-check.sh builds and checks them.
include(GNUInstallDirs)

set(packaging ${PROJECT_SOURCE_DIR}/packaging)

# Man pages and changelogs go in compressed, without a time stamp, so that two builds are the same.
function(zarnith_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9nc ${source} > ${output}
    DEPENDS ${source} VERBATIM)
  set_property(GLOBAL APPEND PROPERTY zarnith_gzipped ${output})
endfunction()

set(gz ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${gz})
foreach(page zarnith zarnith-connect zarnith-server)
  zarnith_gzip(${packaging}/${page}.1 ${gz}/${page}.1.gz)
endforeach()
zarnith_gzip(${packaging}/changelog ${gz}/changelog.gz)
get_property(gzipped GLOBAL PROPERTY zarnith_gzipped)
add_custom_target(zarnith_packaging_files ALL DEPENDS ${gzipped})

macro(zarnith_package_docs component package)
  install(FILES ${packaging}/copyright ${gz}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endmacro()

if(TARGET zarnith AND TARGET zarnith-connect)
  install(TARGETS zarnith zarnith-connect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
  install(FILES ${packaging}/zarnith.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT client)
  install(FILES ${PROJECT_SOURCE_DIR}/shell/zarnith.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT client)
  install(FILES ${gz}/zarnith.1.gz ${gz}/zarnith-connect.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
  zarnith_package_docs(client zarnith)
  set(zarnith_components client)
endif()

install(TARGETS zarnith-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES ${packaging}/zarnith-server.service DESTINATION /lib/systemd/system COMPONENT server)
install(FILES ${packaging}/zarnith-server.user.service DESTINATION lib/systemd/user
  RENAME zarnith-server.service COMPONENT server)
install(FILES ${gz}/zarnith-server.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
zarnith_package_docs(server zarnith-server)
list(APPEND zarnith_components server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ${zarnith_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "zarnith developers <developers@zarnith.org>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME zarnith)
# Qt finds its platform plugins, and QtKeychain the secret service library, only at run time.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "qt6-qpa-plugins, libsecret-1-0")
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "gnome-keyring")
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "folder sync client for the system tray
zarnith keeps one local folder in two-way agreement with a zarnith server
over one WebSocket connection. It lives in the system tray, shows an
activity log in its settings window, keeps its token in the desktop's
secret store and starts or stops with the hot key Control+Alt+T.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME zarnith-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${packaging}/server/postinst ${packaging}/server/prerm ${packaging}/server/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "sync server for zarnith devices
zarnith-server keeps the files, deletions and versions of every device that
holds one of its tokens, in an embedded store, and passes each change on to
the other devices of its space. It serves WebSocket and HTTP on one port,
plain or with TLS, and comes with systemd units for the system and a user.")

include(CPack)
