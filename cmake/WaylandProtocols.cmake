# Client code for the Wayland protocols the shell speaks beyond what GTK does, generated
# from the protocol descriptions Debian's wayland-protocols installs.
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
pkg_get_variable(WAYLAND_SCANNER wayland-scanner wayland_scanner)
if(NOT WAYLAND_PROTOCOLS_DIR OR NOT WAYLAND_SCANNER)
  message(FATAL_ERROR "wayland-protocols and wayland-scanner are needed (wayland-protocols, libwayland-bin)")
endif()

set(MORVANE_WAYLAND_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/generated/wayland)
set(MORVANE_WAYLAND_SOURCES)
foreach(protocol unstable/xdg-output/xdg-output-unstable-v1)
  get_filename_component(name ${protocol} NAME)
  set(xml ${WAYLAND_PROTOCOLS_DIR}/${protocol}.xml)
  add_custom_command(
    OUTPUT ${MORVANE_WAYLAND_GENERATED}/${name}-client-protocol.h ${MORVANE_WAYLAND_GENERATED}/${name}-protocol.c
    COMMAND ${CMAKE_COMMAND} -E make_directory ${MORVANE_WAYLAND_GENERATED}
    COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${MORVANE_WAYLAND_GENERATED}/${name}-client-protocol.h
    COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${MORVANE_WAYLAND_GENERATED}/${name}-protocol.c
    DEPENDS ${xml}
    VERBATIM)
  list(APPEND MORVANE_WAYLAND_SOURCES ${MORVANE_WAYLAND_GENERATED}/${name}-protocol.c)
endforeach()

add_library(morvane_wayland_protocols STATIC ${MORVANE_WAYLAND_SOURCES})
target_include_directories(morvane_wayland_protocols PUBLIC ${MORVANE_WAYLAND_GENERATED})
target_link_libraries(morvane_wayland_protocols PUBLIC PkgConfig::WAYLAND)
