# Carries the default snapshot's three JSON texts inside the program. The JSON files in
# src/defaults stay the one source (the pages import the same files); this turns each
# into a string literal of hex escapes in a generated header, so any byte is safe.
# Include after morvane_core is defined.
set(MORVANE_DEFAULTS_DIR ${CMAKE_CURRENT_LIST_DIR}/../src/defaults)
set(MORVANE_DEFAULTS_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/generated-defaults)
set(MORVANE_DEFAULTS_HEADER ${MORVANE_DEFAULTS_GENERATED}/defaults/embedded_documents.hpp)

set(_morvane_defaults_body "#pragma once\n// Generated from src/defaults/*.json by cmake/Defaults.cmake. Do not edit.\n#include <string_view>\n\nnamespace morvane::defaults::embedded {\n\n")
foreach(_pair IN ITEMS "base_document:base-document.json" "english_copy:english-copy.json" "builtin_asset:builtin-asset.json")
  string(REPLACE ":" ";" _pair "${_pair}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _file)
  set(_path ${MORVANE_DEFAULTS_DIR}/${_file})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_path})
  file(READ ${_path} _hex HEX)
  string(LENGTH "${_hex}" _hex_length)
  math(EXPR _byte_length "${_hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _escaped "${_hex}")
  string(APPEND _morvane_defaults_body
    "inline constexpr char ${_name}_bytes[] = \"${_escaped}\";\n"
    "inline constexpr std::string_view ${_name}{${_name}_bytes, ${_byte_length}};\n\n")
endforeach()
string(APPEND _morvane_defaults_body "}  // namespace morvane::defaults::embedded\n")
file(CONFIGURE OUTPUT ${MORVANE_DEFAULTS_HEADER} CONTENT "${_morvane_defaults_body}" @ONLY)

target_include_directories(morvane_core PRIVATE ${MORVANE_DEFAULTS_GENERATED})
