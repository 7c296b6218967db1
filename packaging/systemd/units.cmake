# Run by `cmake --install`: writes the service units with the programs'
# folder under the prefix of this installation (the prefix may be given only
# now, with --prefix) and installs them.
#   QUARN_UNIT_SOURCE  folder of the *.service.in files
#   QUARN_UNIT_BINARY  build folder for the written units
#   QUARN_SBINDIR      folder of the programs (relative to the prefix, or absolute)
#   QUARN_UNITDIR      folder of the units (relative to the prefix, or absolute)
foreach(var QUARN_SBINDIR QUARN_UNITDIR)
  if(IS_ABSOLUTE "${${var}}")
    set(${var}_FULL "${${var}}")
  else()
    set(${var}_FULL "${CMAKE_INSTALL_PREFIX}/${${var}}")
  endif()
endforeach()
set(QUARN_SBINDIR "${QUARN_SBINDIR_FULL}")
file(GLOB templates "${QUARN_UNIT_SOURCE}/*.service.in")
set(units)
foreach(template IN LISTS templates)
  get_filename_component(name "${template}" NAME_WLE)
  configure_file("${template}" "${QUARN_UNIT_BINARY}/${name}" @ONLY)
  list(APPEND units "${QUARN_UNIT_BINARY}/${name}")
endforeach()
file(INSTALL DESTINATION "${QUARN_UNITDIR_FULL}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES ${units})
