# The Debian package: `cpack -G DEB` in a build directory configured with
# -DCMAKE_INSTALL_PREFIX=/usr (scripts/package.sh does both).
set(CPACK_PACKAGE_NAME tokenkeeper)
set(CPACK_PACKAGE_VENDOR "tokenkeeper")
set(CPACK_PACKAGE_CONTACT "tokenkeeper maintainers <tokenkeeper@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps a fresh OAuth 2.0 access token in a file")
set(CPACK_PACKAGE_DESCRIPTION
    "A sidecar for programs that cannot sign in by themselves: it signs a JWT bearer assertion (RFC 7523, RS256) with a ZITADEL machine user's RSA key, exchanges it at the token endpoint and writes the access token to a file, replaced atomically before the token expires.")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries the binary links, as dpkg-shlibdeps finds them;
# the CA bundle is read at run time, so it is named by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
# Installed into a staging root with the final prefix, so that paths baked
# in at install time (the unit's ExecStart) are the installed ones.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_SOURCE_DIR}/deploy/debian/postinst")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
