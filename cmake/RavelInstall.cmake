# The install layout and the Debian package: the program folder (root-owned, not writable by others),
# the systemd unit, and the tmpfiles.d / sysusers.d pair that makes group ravel and the state folder.
set(RAVEL_INSTALL_DIR "/opt/ravel" CACHE PATH "The program folder of an install")
set(RAVEL_UNIT_DIR "lib/systemd/system" CACHE STRING "Where the package puts the unit (under the prefix)")

set(_programs RavelService ravelctl ZURizUveviDavari)
if(TARGET pelorinDDNS)
    list(APPEND _programs pelorinDDNS)
endif()
install(TARGETS ${_programs} RUNTIME DESTINATION ${RAVEL_INSTALL_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS DADazEdi AutoUpdate DLL_STUN ddnswindow LIBRARY DESTINATION ${RAVEL_INSTALL_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES resources/Language.ini resources/pelorin.html service/RavelService.service.in DESTINATION ${RAVEL_INSTALL_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The client's resource file, built into the staging folder.
install(FILES "${RAVEL_STAGE_DIR}/ddnsinterface.rcc" DESTINATION ${RAVEL_INSTALL_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The skin folder (style sheet, window icon, about picture), built into the staging folder.
install(FILES "${RAVEL_STAGE_DIR}/skin/TarselFree.qss" "${RAVEL_STAGE_DIR}/skin/TarselFree.ico"
              "${RAVEL_STAGE_DIR}/skin/bitmap11.skn"
        DESTINATION ${RAVEL_INSTALL_DIR}/skin PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The unit of the package, from the same template as "RavelService -install" uses.
file(READ "${PROJECT_SOURCE_DIR}/service/RavelService.service.in" _unit)
string(REPLACE "@RAVEL_SERVICE_EXEC@" "\"${RAVEL_INSTALL_DIR}/RavelService\"" _unit "${_unit}")
string(REPLACE "@RAVEL_SERVICE_DESCRIPTION@" "RavelService" _unit "${_unit}")
string(REPLACE "@RAVEL_STATE_DIR@" "/var/lib/ravel" _unit "${_unit}")
file(WRITE "${CMAKE_BINARY_DIR}/packaging/RavelService.service" "${_unit}")
install(FILES "${CMAKE_BINARY_DIR}/packaging/RavelService.service" DESTINATION ${RAVEL_UNIT_DIR})
install(FILES packaging/ravel.tmpfiles DESTINATION lib/tmpfiles.d RENAME ravel.conf)
# The polkit action through which the options dialog runs the installed RavelService as root.
configure_file(packaging/ravel-service.policy.in "${CMAKE_BINARY_DIR}/packaging/org.pelorin.ravel.service.policy"
               @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/packaging/org.pelorin.ravel.service.policy"
        DESTINATION share/polkit-1/actions PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES packaging/ravel.sysusers DESTINATION lib/sysusers.d RENAME ravel.conf)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ravel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ravel maintainers <ravel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Dynamic-DNS client and the service that runs it for saved accounts")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The program folder is an absolute path: install into the package root through DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/postinst;${PROJECT_SOURCE_DIR}/packaging/prerm;${PROJECT_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
