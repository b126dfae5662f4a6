# What every package of tokenkeeper says about itself, for CPack generators.
# The Debian package is built from debian/ by dpkg-buildpackage instead
# (scripts/package.sh); debian/control repeats these texts.
set(CPACK_PACKAGE_NAME tokenkeeper)
set(CPACK_PACKAGE_VENDOR "tokenkeeper")
set(CPACK_PACKAGE_CONTACT "tokenkeeper maintainers <maintainers@tokenkeeper.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps a fresh OAuth 2.0 access token in a file")
set(CPACK_PACKAGE_DESCRIPTION
    "A sidecar for programs that cannot sign in by themselves: it signs a JWT bearer assertion (RFC 7523, RS256) with a ZITADEL machine user's RSA key, exchanges it at the token endpoint and writes the access token to a file, replaced atomically before the token expires.")
# Installed into a staging root with the final prefix, so that paths baked
# in at install time (the unit's ExecStart) are the installed ones.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
include(CPack)
