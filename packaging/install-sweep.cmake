# Installs what goes with the outbound sweep: its systemd units (the service,
# its timer and its path unit), its cron line, its configuration and the
# rotation of its log. The service and the cron line name the sweep by the
# prefix it is installed under, known only now (cpack installs under /usr),
# so they are made here. Set by the caller:
# TARV_SOURCE_DIR, TARV_WORK_DIR, TARV_SBINDIR_NAME.
set(TARV_SBINDIR "${CMAKE_INSTALL_PREFIX}/${TARV_SBINDIR_NAME}")
# systemd reads the distribution's units in /lib, and local ones in the
# prefix's lib.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir /lib/systemd/system)
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()

set(in "${TARV_SOURCE_DIR}/packaging")
set(work "${TARV_WORK_DIR}")
configure_file("${in}/tarv-outbound.service.in" "${work}/units/tarv-outbound.service" @ONLY)
configure_file("${in}/tarv.cron.in" "${work}/cron.d/tarv" @ONLY)
configure_file("${in}/outbound.conf.in" "${work}/tarv/outbound.conf" @ONLY)

set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${work}/units/tarv-outbound.service" "${in}/tarv-outbound.timer"
  "${in}/tarv-outbound.path" DESTINATION "${unit_dir}" FILE_PERMISSIONS ${readable})
file(INSTALL "${work}/cron.d/tarv" DESTINATION /etc/cron.d FILE_PERMISSIONS ${readable})
file(INSTALL "${work}/tarv/outbound.conf" DESTINATION /etc/tarv FILE_PERMISSIONS ${readable})
file(INSTALL "${in}/tarv.logrotate" DESTINATION /etc/logrotate.d RENAME tarv
  FILE_PERMISSIONS ${readable})
