# Writes the AppStream metadata from its template. Included by the build, or
# run on its own by the packaging tests to try a setting:
#   cmake -DMETAINFO_TEMPLATE=... -DMETAINFO_OUTPUT=... -DLAUNCHER_VERSION=...
#     -DLAUNCHER_RELEASE_DATE=... -DLAUNCHER_RELEASE_NOTES=... -DLAUNCHER_SCREENSHOT_URL=... -P metainfo.cmake
# A screenshot needs the web address it is published at; without one the
# metadata shows none rather than one that no catalogue can fetch.
file(READ "${METAINFO_TEMPLATE}" metainfo)
if(LAUNCHER_SCREENSHOT_URL STREQUAL "")
  string(REGEX REPLACE "\n  <screenshots>.*</screenshots>" "" metainfo "${metainfo}")
endif()
file(CONFIGURE OUTPUT "${METAINFO_OUTPUT}" CONTENT "${metainfo}" @ONLY)
