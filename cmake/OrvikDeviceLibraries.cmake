# The device libraries this project ships: one orvik_device_library() call each, after the
# target exists. A call gives the library its own symbol version node, installs it (the
# versioned files in the runtime component, the link in dev) with its pkg-config file, and
# lists it in the global property ORVIK_DEVICE_LIBRARIES, which the device entries
# (qdmi.json), the ABI check and the packaging tests loop over.
include_guard(GLOBAL)
include(GNUInstallDirs)

# orvik_device_library(<target> QDMI_VERSION <x.y> VERSION_NODE <node> HEADER <orvik/...h>
#                      DEVICE_ID <id> [HOST_ARGS <example host arguments>...])
function(orvik_device_library target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "QDMI_VERSION;VERSION_NODE;HEADER;DEVICE_ID"
                        "HOST_ARGS")
  foreach(key IN ITEMS QDMI_VERSION VERSION_NODE HEADER DEVICE_ID)
    if(NOT ARG_${key})
      message(FATAL_ERROR "orvik_device_library(${target}): ${key} missing")
    endif()
  endforeach()
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set_target_properties(${target} PROPERTIES
    ORVIK_QDMI_VERSION "${ARG_QDMI_VERSION}"
    ORVIK_VERSION_NODE "${ARG_VERSION_NODE}"
    ORVIK_HEADER "${ARG_HEADER}"
    ORVIK_DEVICE_ID "${ARG_DEVICE_ID}"
    ORVIK_HOST_ARGS "${ARG_HOST_ARGS}"
    ORVIK_BASE_NAME "${name}")
  set_property(GLOBAL APPEND PROPERTY ORVIK_DEVICE_LIBRARIES ${target})

  set(ORVIK_VERSION_NODE ${ARG_VERSION_NODE})
  set(map ${PROJECT_BINARY_DIR}/exports/${name}.map)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/exports.map.in ${map} @ONLY)
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})

  # Shared libraries are not executables: 644, as Debian wants them.
  install(TARGETS ${target} EXPORT orvik-qdmi-device-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  set(pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  file(RELATIVE_PATH ORVIK_PC_PREFIX_FROM_PCDIR /${pcdir} /)
  string(REGEX REPLACE "/$" "" ORVIK_PC_PREFIX_FROM_PCDIR "${ORVIK_PC_PREFIX_FROM_PCDIR}")
  set(ORVIK_PC_NAME ${name})
  set(ORVIK_QDMI_VERSION ${ARG_QDMI_VERSION})
  set(ORVIK_HEADER ${ARG_HEADER})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/orvik-device.pc.in
    ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${pcdir} COMPONENT dev)
endfunction()

# Writes and installs share/orvik-qdmi-device/qdmi.json: one entry per device library for
# the common QDMI driver. Call once, after the last orvik_device_library().
function(orvik_install_device_entries)
  get_property(libraries GLOBAL PROPERTY ORVIK_DEVICE_LIBRARIES)
  # Written by hand rather than with string(JSON), which sorts the keys.
  set(entries "")
  foreach(target IN LISTS libraries)
    get_target_property(id ${target} ORVIK_DEVICE_ID)
    if(entries)
      string(APPEND entries ",\n")
    endif()
    string(APPEND entries "      {
        \"id\": \"${id}\",
        \"library\": \"${CMAKE_INSTALL_FULL_LIBDIR}/$<TARGET_SONAME_FILE_NAME:${target}>\",
        \"prefix\": \"ORVIK\",
        \"enabled\": true,
        \"session\": {\"base-url\": \"https://service.invalid/\"}
      }")
  endforeach()
  set(document "{
  \"schema-version\": 1,
  \"qdmi\": {
    \"devices\": [
${entries}
    ]
  }
}
")
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/qdmi.json CONTENT "${document}")
  install(FILES ${PROJECT_BINARY_DIR}/qdmi.json
    DESTINATION ${CMAKE_INSTALL_DATADIR}/orvik-qdmi-device COMPONENT runtime)
endfunction()
