# The RPM's CPack settings (rpm/CMakeLists.txt includes this, with the
# ABOUT_ texts set). The file is NAME-VERSION-RELEASE.ARCH.rpm, the release
# carrying the target's dist tag as RHEL's own packages do. Requires are
# named by hand: the lean binary needs glibc 2.34 or later and libgcc_s
# (packaging/lean/check_binary.sh holds it to that), which RHEL's libgcc
# holds; it reads the CA store at run time.
set(CPACK_GENERATOR RPM)
set(CPACK_PACKAGE_NAME ${ABOUT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${ABOUT_NAME})
set(CPACK_PACKAGE_CONTACT ${ABOUT_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${ABOUT_SUMMARY})
set(CPACK_RPM_PACKAGE_DESCRIPTION ${ABOUT_DESCRIPTION})
set(CPACK_RPM_PACKAGE_URL ${ABOUT_HOMEPAGE})
set(CPACK_RPM_PACKAGE_LICENSE ${ABOUT_LICENSE})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1.el9)
set(CPACK_RPM_PACKAGE_ARCHITECTURE ${TOKENKEEPER_RPM_ARCH})
set(CPACK_RPM_PACKAGE_GROUP "System Environment/Daemons")
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_AUTOREQPROV OFF)
set(CPACK_RPM_PACKAGE_REQUIRES "glibc >= 2.34, libgcc, ca-certificates")
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${CMAKE_CURRENT_LIST_DIR}/post.sh)
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE ${CMAKE_CURRENT_LIST_DIR}/preun.sh)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${CMAKE_CURRENT_LIST_DIR}/postun.sh)
# The directories the system's own packages own (filesystem, systemd, man
# pages) stay theirs; the package owns only its files and its doc folder.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/lib/systemd /usr/lib/systemd/system /usr/lib/sysusers.d /usr/share/man /usr/share/man/man8)
# The licences stay installed under --excludedocs and dnf's tsflags=nodocs
# (the default in container images): the project's and the copyright files
# of everything the lean binary links in (packaging/lean/licenses.sh).
file(GLOB copyrights RELATIVE ${TOKENKEEPER_STAGING}/share/doc/tokenkeeper
     ${TOKENKEEPER_STAGING}/share/doc/tokenkeeper/copyright.*)
set(licenses "%license /usr/share/doc/tokenkeeper/LICENSE")
foreach(copyright ${copyrights})
  list(APPEND licenses "%license /usr/share/doc/tokenkeeper/${copyright}")
endforeach()
set(CPACK_RPM_USER_FILELIST ${licenses})
# The tree is staged final (stripped, man page compressed): no post-install
# scripts of the build host, which would not know a foreign architecture's
# binary, and no /usr/lib/.build-id links. The same bytes on every build:
# the build time and file times from SOURCE_DATE_EPOCH, a fixed host name.
set(CPACK_RPM_SPEC_MORE_DEFINE
    "%define __os_install_post %{nil}
%define _build_id_links none
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _binary_payload w9.xzdio")

include(CPack)
