# Installs the systemd units with ExecStart naming the binary where this
# installation puts it: tokenkeeper.service as written, and the template
# tokenkeeper@.service made from it, so that both keep one sandbox. An
# instance NAME reads /etc/tokenkeeper/NAME.env and writes its token in
# /run/tokenkeeper-NAME/ (its own directory beside, not below, the single
# unit's, which systemd removes with that unit's state). Runs at install
# time, with tk_unit_source, tk_unit_staging, tk_bindir and tk_unitdir set
# by the caller.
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

# Replaces the one line FROM of the unit text in VAR by TO, or fails.
function(replace_line var from to)
  string(FIND "${${var}}" "\n${from}\n" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${tk_unit_source} has no line ${from} to adjust")
  endif()
  string(REPLACE "\n${from}\n" "\n${to}\n" text "${${var}}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

file(READ "${tk_unit_source}" unit)
replace_line(unit "ExecStart=/usr/bin/tokenkeeper" "ExecStart=${bindir}/tokenkeeper")

# The template: its own header, settings file, token directory and name.
string(FIND "${unit}" "\n[Unit]\n" unit_start)
string(SUBSTRING "${unit}" ${unit_start} -1 template)
string(REPLACE "/run/tokenkeeper" "/run/tokenkeeper-%i" template "${template}")
string(CONCAT template
  "# tokenkeeper, one instance per NAME (tokenkeeper@NAME.service): keeps a\n"
  "# fresh access token in /run/tokenkeeper-NAME/token for the programs in\n"
  "# group tokenkeeper, with the settings of /etc/tokenkeeper/NAME.env. Made\n"
  "# from tokenkeeper.service at install time; the sandbox is the same."
  "${template}")
replace_line(template "Description=tokenkeeper: a fresh OAuth 2.0 access token in a file"
             "Description=tokenkeeper %i: a fresh OAuth 2.0 access token in a file")
# OUT defaults to the instance's directory; the settings file may say so too.
replace_line(template "EnvironmentFile=/etc/tokenkeeper/env"
             "Environment=OUT=/run/tokenkeeper-%i/token\nEnvironmentFile=/etc/tokenkeeper/%i.env")
replace_line(template "RuntimeDirectory=tokenkeeper" "RuntimeDirectory=tokenkeeper-%i")

file(WRITE "${tk_unit_staging}/tokenkeeper.service" "${unit}")
file(WRITE "${tk_unit_staging}/tokenkeeper@.service" "${template}")
file(INSTALL DESTINATION "${unitdir}" TYPE FILE
     FILES "${tk_unit_staging}/tokenkeeper.service" "${tk_unit_staging}/tokenkeeper@.service")
