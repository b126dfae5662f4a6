# The compiler's and linker's hardening, as Debian's and RHEL's own build
# flags give it, for every target of the project that includes this file:
# the service, token-ready and their tests here, and libcurl in the lean
# build, which passes this file to curl's configuration as
# CMAKE_PROJECT_INCLUDE. packaging/lean/check_binary.sh fails a lean binary
# or archive that lacks what of it leaves a trace.
#
# - stack protector (strong) and stack clash protection;
# - _FORTIFY_SOURCE=3: the checked variants of memcpy and the like, with
#   sizes known at run time too (g++ 12 and glibc 2.34 both have it);
#   undefined first, since a compiler may predefine level 2;
# - position-independent executables, and relocations read-only and bound
#   at start-up (full RELRO);
# - on amd64 the CET instrumentation (-fcf-protection), on arm64 pointer
#   authentication and BTI (-mbranch-protection=standard). Each object is
#   marked; the linked binary is marked only when every object is, which
#   glibc's start files and Debian's static OpenSSL are not, and nothing
#   forces it.
#
# Not for the sanitized or fuzzing builds: their runtimes check more than
# this, and the fortified wrappers would hide calls from them.
#
# Executables and the static libraries they link are compiled as
# position-independent executables' code (-fPIE, which Debian's compiler
# gives by default, the others may not); not -fPIC, whose TLS model would
# leave a reference to the loader's __tls_get_addr. Shared libraries keep
# CMake's -fPIC.
foreach(type EXECUTABLE STATIC_LIBRARY OBJECT_LIBRARY)
  add_compile_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,${type}>:-fPIE>)
endforeach()
add_compile_options(-fstack-protector-strong -fstack-clash-protection
                    -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  add_compile_options(-fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  add_compile_options(-mbranch-protection=standard)
endif()
add_link_options(-Wl,-z,relro,-z,now $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-pie>)
