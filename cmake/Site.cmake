# The website service (morvane-site: the relay and the schedule editor) as it is installed: the
# C++ program with the built editor (static files, made by Vite) beside it, where it looks for
# them, and /usr/bin/morvane-site linked to it; started by systemd as a system service.
set(MORVANE_SITE_OUT ${CMAKE_CURRENT_BINARY_DIR}/site)
file(GLOB_RECURSE MORVANE_SITE_EDITOR_INPUTS CONFIGURE_DEPENDS
  ${MORVANE_PAGES_DIR}/src/editor/* ${MORVANE_PAGES_DIR}/src/shared/*)
list(APPEND MORVANE_SITE_EDITOR_INPUTS ${MORVANE_PAGES_DIR}/scripts/build-dev-services.mjs ${MORVANE_PAGES_DIR}/package-lock.json)
add_custom_command(
  OUTPUT ${MORVANE_SITE_OUT}/editor/index.html
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${MORVANE_SITE_OUT}/editor
  COMMAND ${CMAKE_COMMAND} -E env MORVANE_DEV_SERVICES_OUT=${MORVANE_SITE_OUT} node scripts/build-dev-services.mjs editor
  WORKING_DIRECTORY ${MORVANE_PAGES_DIR}
  DEPENDS ${MORVANE_SITE_EDITOR_INPUTS}
  COMMENT "Building the schedule editor"
  VERBATIM)
add_custom_target(morvane-site-editor ALL DEPENDS ${MORVANE_SITE_OUT}/editor/index.html)
# The command's link, made here and installed as a link.
file(MAKE_DIRECTORY ${MORVANE_SITE_OUT})
file(CREATE_LINK ../lib/morvane-desktop/site/morvane-site ${MORVANE_SITE_OUT}/morvane-site-link SYMBOLIC)

install(TARGETS morvane-site RUNTIME DESTINATION lib/morvane-desktop/site)
install(DIRECTORY ${MORVANE_SITE_OUT}/editor DESTINATION lib/morvane-desktop/site)
install(FILES ${MORVANE_SITE_OUT}/morvane-site-link DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME morvane-site)
install(FILES packaging/site/morvane-site.service DESTINATION /lib/systemd/system)
install(FILES packaging/site/site.json DESTINATION /etc/morvane-site)
