# Where every installed file goes: the one description of the layout, which the Debian packages,
# the RPM and the tarball are all made from (cmake --install --prefix /usr into a staging root).
# Three components, so that each artifact takes what it ships from the build that made it:
#   agent     nimbrel, nimbrel(8), nimbrel.service and its settings, /etc/default/nimbrel
#   check     nimbrel-check and nimbrel-check(1)
#   receiver  nimbrel-receiver, nimbrel-receiver(1), nimbrel-receiver.service and its settings,
#             nimbrel-ca and nimbrel-ca(1), which make the agents' certificates
include(GNUInstallDirs)

# The units and the settings lie outside the prefix when it is /usr, and the prefix is only known
# at install time (cmake --install --prefix), so their places are worked out then.
set(NIMBREL_SYSTEMD_UNIT_DIR "" CACHE PATH
    "Where the units go (default /lib/systemd/system for the prefix /usr, else PREFIX/lib/systemd/system)")

# nimbrel_install_service(COMPONENT NAME PERMISSION...): deploy/NAME.service as the unit and
# deploy/NAME.default as /etc/default/NAME with the given permissions.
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
  " COMPONENT ${component})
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
