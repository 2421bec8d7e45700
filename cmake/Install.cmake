# Where every installed file goes: the one description of the layout, which the Debian packages,
# the RPM and the tarball are all made from (cmake --install --prefix /usr into a staging root).
# Three components, so that each artifact takes what it ships from the build that made it:
#   agent     nimbrel, nimbrel(8), nimbrel.service and its settings, /etc/default/nimbrel, the
#             drop-in for a client certificate, the folder /etc/nimbrel
#   check     nimbrel-check and nimbrel-check(1)
#   receiver  nimbrel-receiver, nimbrel-receiver(1), nimbrel-receiver.service and its settings,
#             the drop-in of a secured receiver, /etc/nimbrel, nimbrel-ca and nimbrel-ca(1), which
#             make the fleet's certificates
include(GNUInstallDirs)

# The units and the settings lie outside the prefix when it is /usr, and the prefix is only known
# at install time (cmake --install --prefix), so their places are worked out then.
set(NIMBREL_SYSTEMD_UNIT_DIR "" CACHE PATH
    "Where the units go (default /lib/systemd/system for the prefix /usr, else PREFIX/lib/systemd/system)")

# nimbrel_install_service(COMPONENT NAME PERMISSION...): deploy/NAME.service as the unit,
# deploy/NAME.default as /etc/default/NAME with the given permissions, the folder /etc/nimbrel
# that the unit's certificates and keys go in, and the drop-ins of deploy/NAME.service.d/ as
# examples in /usr/share/nimbrel/NAME.service.d/, which the operator copies to
# /etc/systemd/system/NAME.service.d/ when the files they name are there (installed active they
# would stop the unit from starting without them).
function(nimbrel_install_service component name)
  install(CODE "
    set(nimbrel_unit_dir \"${NIMBREL_SYSTEMD_UNIT_DIR}\")
    set(nimbrel_etc_dir \"\${CMAKE_INSTALL_PREFIX}/etc\")
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(nimbrel_etc_dir /etc)
    endif()
    if(NOT nimbrel_unit_dir AND CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(nimbrel_unit_dir /lib/systemd/system)
    elseif(NOT nimbrel_unit_dir)
      set(nimbrel_unit_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
    endif()
    file(INSTALL DESTINATION \"\${nimbrel_unit_dir}\" TYPE FILE
         FILES \"${CMAKE_SOURCE_DIR}/deploy/${name}.service\")
    file(INSTALL DESTINATION \"\${nimbrel_etc_dir}/default\" TYPE FILE RENAME ${name}
         PERMISSIONS ${ARGN} FILES \"${CMAKE_SOURCE_DIR}/deploy/${name}.default\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${nimbrel_etc_dir}/nimbrel\")
  " COMPONENT ${component})
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/deploy/${name}.service.d
          DESTINATION ${CMAKE_INSTALL_DATADIR}/nimbrel COMPONENT ${component})
endfunction()

install(TARGETS nimbrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
install(FILES ${CMAKE_SOURCE_DIR}/man/nimbrel.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT agent)
# The agent's settings may hold proxy credentials, so only root reads them.
nimbrel_install_service(agent nimbrel OWNER_READ OWNER_WRITE)

# The tools, each with its page in section 1.
foreach(tool check receiver)
  install(TARGETS nimbrel-${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${tool})
  install(FILES ${CMAKE_SOURCE_DIR}/man/nimbrel-${tool}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT ${tool})
endforeach()
nimbrel_install_service(receiver nimbrel-receiver OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/nimbrel-ca DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT receiver)
install(FILES ${CMAKE_SOURCE_DIR}/man/nimbrel-ca.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT receiver)
