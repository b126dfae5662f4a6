# Installs the systemd unit with ExecStart naming the binary where this
# installation puts it. Runs at install time, with tk_unit_source,
# tk_unit_staging, tk_bindir and tk_unitdir set by the caller.
if(IS_ABSOLUTE "${tk_bindir}")
  set(bindir "${tk_bindir}")
else()
  set(bindir "${CMAKE_INSTALL_PREFIX}/${tk_bindir}")
endif()
if(IS_ABSOLUTE "${tk_unitdir}")
  set(unitdir "${tk_unitdir}")
else()
  set(unitdir "${CMAKE_INSTALL_PREFIX}/${tk_unitdir}")
endif()

file(READ "${tk_unit_source}" unit)
string(REPLACE "ExecStart=/usr/bin/tokenkeeper" "ExecStart=${bindir}/tokenkeeper" unit "${unit}")
string(FIND "${unit}" "ExecStart=${bindir}/tokenkeeper" found)
if(found EQUAL -1)
  message(FATAL_ERROR "${tk_unit_source} has no ExecStart=/usr/bin/tokenkeeper line to adjust")
endif()
file(WRITE "${tk_unit_staging}/tokenkeeper.service" "${unit}")
file(INSTALL DESTINATION "${unitdir}" TYPE FILE FILES "${tk_unit_staging}/tokenkeeper.service")
