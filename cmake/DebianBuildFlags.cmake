# The compiler and linker flags Debian builds its packages with: stack
# protector, fortified libc calls, full RELRO with immediate binding, format
# checks. Taken from dpkg-buildflags, run in the source directory so that its
# file-prefix map strips this checkout's path from what the build records.
find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
set(maint_options "hardening=+all")
if(DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
  string(APPEND maint_options " $ENV{DEB_BUILD_MAINT_OPTIONS}")
endif()
foreach(name CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${maint_options}" ${DPKG_BUILDFLAGS} --get ${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE debian_${name}
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
string(APPEND CMAKE_C_FLAGS " ${debian_CPPFLAGS} ${debian_CFLAGS}")
string(APPEND CMAKE_CXX_FLAGS " ${debian_CPPFLAGS} ${debian_CXXFLAGS}")
foreach(kind EXE SHARED MODULE)
  string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${debian_LDFLAGS}")
endforeach()
message(STATUS "Debian build flags: ${debian_CPPFLAGS} ${debian_CXXFLAGS} ${debian_LDFLAGS}")
