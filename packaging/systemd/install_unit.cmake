# Installs the systemd units with ExecStart naming the binary where this
# installation puts it: tokenkeeper.service as written, and the template
# tokenkeeper@.service made from it, so that both keep one sandbox. An
# instance NAME reads /etc/tokenkeeper/NAME.env and writes its token in
# /run/tokenkeeper-NAME/ (its own directory beside, not below, the single
# unit's, which systemd removes with that unit's state). It runs as a user
# and group of its own, tokenkeeper-NAME, and sees of /etc/tokenkeeper only
# its key's directory /etc/tokenkeeper/NAME/, so that one instance taken
# over reads no other's key or token. Runs at install time, with
# tk_unit_source, tk_unit_staging, tk_bindir and tk_unitdir set by the
# caller.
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
  "# group tokenkeeper-NAME, with the settings of /etc/tokenkeeper/NAME.env,\n"
  "# as user tokenkeeper-NAME (a sysusers.d entry of the operator's). Made\n"
  "# from tokenkeeper.service at install time; the sandbox is the same but\n"
  "# for what hides the other instances' keys."
  "${template}")
replace_line(template "Description=tokenkeeper: a fresh OAuth 2.0 access token in a file"
             "Description=tokenkeeper %i: a fresh OAuth 2.0 access token in a file")
# OUT defaults to the instance's directory; the settings file may say so too.
replace_line(template "EnvironmentFile=/etc/tokenkeeper/env"
             "Environment=OUT=/run/tokenkeeper-%i/token\nEnvironmentFile=/etc/tokenkeeper/%i.env")
replace_line(template "RuntimeDirectory=tokenkeeper" "RuntimeDirectory=tokenkeeper-%i")
# Its own user and group, which own its token's directory; of
# /etc/tokenkeeper an empty read-only tmpfs with the instance's directory
# bound into it, which the service reads at every mint as on the host (a key
# replaced there by rename is the one it reads next). A missing directory
# leaves the key missing, which the mint's own line names.
replace_line(template "User=tokenkeeper" "User=tokenkeeper-%i")
replace_line(template "Group=tokenkeeper"
             "Group=tokenkeeper-%i\nTemporaryFileSystem=/etc/tokenkeeper:ro\nBindReadOnlyPaths=-/etc/tokenkeeper/%i")

file(WRITE "${tk_unit_staging}/tokenkeeper.service" "${unit}")
file(WRITE "${tk_unit_staging}/tokenkeeper@.service" "${template}")
# The path unit that tells a reading program of each new token, and its
# service, as they are written.
get_filename_component(unit_sources "${tk_unit_source}" DIRECTORY)
file(INSTALL DESTINATION "${unitdir}" TYPE FILE
     FILES "${tk_unit_staging}/tokenkeeper.service" "${tk_unit_staging}/tokenkeeper@.service"
           "${unit_sources}/tokenkeeper-reload@.path" "${unit_sources}/tokenkeeper-reload@.service")
