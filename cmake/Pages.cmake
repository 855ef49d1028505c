# Builds the two pages with Vite and embeds the output in the executable as a GResource,
# so the installed program carries its pages and never reads the source tree at run time.
find_program(NPM_EXECUTABLE npm REQUIRED)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

set(MORVANE_PAGES_DIR ${CMAKE_CURRENT_SOURCE_DIR}/pages)
set(MORVANE_PAGES_OUT ${CMAKE_CURRENT_BINARY_DIR}/pages-dist)
set(MORVANE_PAGES_FILES index.html control.js control.css wallpaper.html wallpaper.js wallpaper.css)
file(GLOB_RECURSE MORVANE_PAGES_INPUTS CONFIGURE_DEPENDS
  ${MORVANE_PAGES_DIR}/src/*.ts ${MORVANE_PAGES_DIR}/src/*.tsx ${MORVANE_PAGES_DIR}/src/*.css
  ${MORVANE_PAGES_DIR}/src/*.json ${MORVANE_PAGES_DIR}/src/*.webp ${MORVANE_PAGES_DIR}/*.html
  ${CMAKE_CURRENT_SOURCE_DIR}/src/defaults/*.json ${CMAKE_CURRENT_SOURCE_DIR}/src/defaults/*.webp)
list(APPEND MORVANE_PAGES_INPUTS ${MORVANE_PAGES_DIR}/vite.config.ts ${MORVANE_PAGES_DIR}/package.json
  ${MORVANE_PAGES_DIR}/package-lock.json ${MORVANE_PAGES_DIR}/tsconfig.json)

set(MORVANE_PAGES_OUTPUTS "")
foreach(f IN LISTS MORVANE_PAGES_FILES)
  list(APPEND MORVANE_PAGES_OUTPUTS ${MORVANE_PAGES_OUT}/${f})
endforeach()

add_custom_command(
  OUTPUT ${MORVANE_PAGES_OUTPUTS}
  COMMAND ${CMAKE_COMMAND} -E env MORVANE_PAGES_OUT=${MORVANE_PAGES_OUT} ${NPM_EXECUTABLE} run --silent build
  WORKING_DIRECTORY ${MORVANE_PAGES_DIR}
  DEPENDS ${MORVANE_PAGES_INPUTS}
  COMMENT "Building the pages with Vite"
  VERBATIM)

set(MORVANE_PAGES_XML ${CMAKE_CURRENT_BINARY_DIR}/pages.gresource.xml)
set(_xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/com/brastel/desktop/pages\">\n")
foreach(f IN LISTS MORVANE_PAGES_FILES)
  string(APPEND _xml "    <file>${f}</file>\n")
endforeach()
string(APPEND _xml "  </gresource>\n</gresources>\n")
file(WRITE ${MORVANE_PAGES_XML} "${_xml}")

set(MORVANE_PAGES_RESOURCE_C ${CMAKE_CURRENT_BINARY_DIR}/generated/pages_resource.c)
add_custom_command(
  OUTPUT ${MORVANE_PAGES_RESOURCE_C}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND ${GLIB_COMPILE_RESOURCES} --target=${MORVANE_PAGES_RESOURCE_C} --sourcedir=${MORVANE_PAGES_OUT}
          --generate-source --c-name morvane_pages ${MORVANE_PAGES_XML}
  DEPENDS ${MORVANE_PAGES_OUTPUTS} ${MORVANE_PAGES_XML}
  COMMENT "Embedding the pages"
  VERBATIM)
