# The website service (morvane-site: the relay and the schedule editor) built for installing:
# one Node file with SQLite's compiled addon and the built editor beside it, started by systemd
# as a system service.
set(MORVANE_SITE_OUT ${CMAKE_CURRENT_BINARY_DIR}/site)
file(GLOB_RECURSE MORVANE_SITE_INPUTS CONFIGURE_DEPENDS
  ${MORVANE_PAGES_DIR}/src/*.ts ${MORVANE_PAGES_DIR}/src/*.tsx ${MORVANE_PAGES_DIR}/src/*.css
  ${MORVANE_PAGES_DIR}/src/*.html ${MORVANE_PAGES_DIR}/src/*.json ${MORVANE_PAGES_DIR}/src/*.webp)
list(APPEND MORVANE_SITE_INPUTS ${MORVANE_PAGES_DIR}/scripts/build-dev-services.mjs ${MORVANE_PAGES_DIR}/package-lock.json)
add_custom_command(
  OUTPUT ${MORVANE_SITE_OUT}/morvane-site.mjs ${MORVANE_SITE_OUT}/better_sqlite3.node ${MORVANE_SITE_OUT}/editor/index.html
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${MORVANE_SITE_OUT}
  COMMAND ${CMAKE_COMMAND} -E env MORVANE_DEV_SERVICES_OUT=${MORVANE_SITE_OUT} node scripts/build-dev-services.mjs editor site
  COMMAND ${CMAKE_COMMAND} -E rm -f ${MORVANE_SITE_OUT}/editor-server.mjs
  WORKING_DIRECTORY ${MORVANE_PAGES_DIR}
  DEPENDS ${MORVANE_SITE_INPUTS}
  COMMENT "Building the website service"
  VERBATIM)
add_custom_target(morvane-site-js ALL DEPENDS ${MORVANE_SITE_OUT}/morvane-site.mjs)

# The addon is compiled for the Node that built it; its ABI holds within one major version.
execute_process(COMMAND node -p "process.versions.node.split('.')[0]" OUTPUT_VARIABLE MORVANE_NODE_MAJOR
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
math(EXPR MORVANE_NODE_NEXT "${MORVANE_NODE_MAJOR} + 1")

install(DIRECTORY ${MORVANE_SITE_OUT}/ DESTINATION lib/morvane-desktop/site
        USE_SOURCE_PERMISSIONS)
install(PROGRAMS packaging/site/morvane-site DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/site/morvane-site.service DESTINATION /lib/systemd/system)
install(FILES packaging/site/site.json DESTINATION /etc/morvane-site)
