# Debian packages, built by CPack (cpack -G DEB in the build tree): roomchat (the client, its
# manual page and the README) and roomchat-server (the server, its manual page, its systemd unit,
# the example flags in /etc/roomchat-server/, the README, CLUSTER.md and PERFORMANCE.md, and
# examples: an HAProxy configuration, the unit's drop-in for a cluster node, a certbot deploy
# hook). Dependencies come from dpkg-shlibdeps, the version from project(). tests/deploy builds
# both, runs lintian on them, and installs, enables and purges the server's on a scratch root.
#
# The unit, the configuration, the documents and the examples are EXCLUDE_FROM_ALL: a plain
# "cmake --install" installs the programs and manual pages only, and the packages get the rest
# because CPack installs each component by name. ("cmake --install --component roomchat-server"
# does the same, and writes to /etc and /lib themselves.)

set(ROOMCHAT_PACKAGE_MAINTAINER "roomchat maintainers <maintainers@users.noreply.c-seed-932cf778.example>"
    CACHE STRING "The Maintainer field of the Debian packages")

# Debian 12 keeps units in /lib/systemd/system (systemd.pc's systemdsystemunitdir there).
set(ROOMCHAT_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the package puts the unit")

foreach(component roomchat roomchat-server)
  install(FILES packaging/copyright packaging/changelog README.md
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${component}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
# What the manual page and the README point an operator at, where they point.
install(FILES docs/CLUSTER.md docs/PERFORMANCE.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/roomchat-server
        COMPONENT roomchat-server EXCLUDE_FROM_ALL)
install(FILES packaging/examples/haproxy.cfg packaging/examples/cluster.conf
              packaging/examples/certbot-deploy-hook
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/roomchat-server/examples
        COMPONENT roomchat-server EXCLUDE_FROM_ALL)
install(FILES packaging/roomchat-server.service DESTINATION ${ROOMCHAT_SYSTEMD_UNIT_DIR}
        COMPONENT roomchat-server EXCLUDE_FROM_ALL)
install(FILES packaging/roomchat-server.env DESTINATION /etc/roomchat-server
        COMPONENT roomchat-server EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME roomchat)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ROOMCHAT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ROOMCHAT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE roomchat)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL roomchat roomchat-server)
set(CPACK_DEBIAN_ROOMCHAT_PACKAGE_NAME roomchat)
set(CPACK_DEBIAN_ROOMCHAT-SERVER_PACKAGE_NAME roomchat-server)
# A synopsis, then an extended description in lines of at most 80 characters.
set(CPACK_COMPONENT_ROOMCHAT_DESCRIPTION [=[
console chat client over TLS
roomchat joins a chat room on a roomchat-server by a shared room ID, under a
username unique in the room, and relays lines between the terminal and the
room over TLS 1.2 or newer.]=])
set(CPACK_COMPONENT_ROOMCHAT-SERVER_DESCRIPTION [=[
chat server for the roomchat client
roomchat-server serves chat rooms to roomchat clients over TLS on one
event-driven thread, with limits per source address, rate limits and bounded
queues. Several servers can share rooms through Redis.

The package holds a hardened systemd unit, neither enabled nor started at
install (the server needs its certificate first), the server's flags in
/etc/roomchat-server/roomchat-server.env, and examples for a cluster: the
unit's drop-in, an HAProxy configuration and a certbot deploy hook.]=])

# Depends: from dpkg-shlibdeps on the programs; for the unit, ssl-cert (the group it joins to
# read keys kept the Debian way, root:ssl-cert 0640) and procps (/bin/kill for a reload).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ROOMCHAT-SERVER_PACKAGE_DEPENDS "ssl-cert, procps")

set(CPACK_DEBIAN_ROOMCHAT-SERVER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm)
# Maintainer scripts 0755 and other control files 0644, whatever the checkout's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The staging tree is installed as root would, whatever the umask: directories 0755, files
# 0644, programs 0755 (install() defaults), into /usr and the absolute /etc and /lib paths.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Stripped as dh_strip does: CPack strips, and finish-staging.cmake drops .comment and .note.
set(CPACK_STRIP_FILES ON)
set(CPACK_ROOMCHAT_STRIP ${CMAKE_STRIP})
# After staging: the programs stripped of .comment and .note, the manual pages and changelogs
# compressed, as Debian ships them.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/finish-staging.cmake)

include(CPack)
