# Writes version.h for the build: the version text that the configuration
# chose (VERSION_BASE_FILE: number, build number, architecture) with the
# date and time of this build.  Run by the build, and only when a source
# file has changed since the last version.h, so that a build with nothing
# changed compiles nothing.  SOURCE_DATE_EPOCH, when set, fixes the date.
file(READ "${VERSION_BASE_FILE}" base)
string(STRIP "${base}" base)
string(TIMESTAMP date "%Y-%m-%d %H:%M:%S")
file(READ "${TEMPLATE}" template)
set(KORVANE_VERSION_STRING "${base}, ${date})")
string(CONFIGURE "${template}" text @ONLY)
file(WRITE "${OUTPUT}" "${text}")
