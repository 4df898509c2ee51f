# The version and its release date live in one place, the latest entry of
# debian/changelog, which the Debian source package needs literally; the
# program, the manual page and the AppStream metadata are made from what
# this reads. Included before project(), so that project() can take it.
#
# Sets LAUNCHER_VERSION (the upstream part: no epoch, no Debian revision),
# LAUNCHER_PROJECT_VERSION (its leading numbers, as project() wants them),
# LAUNCHER_RELEASE_DATE (YYYY-MM-DD), LAUNCHER_RELEASE_MONTH ("December 2026")
# and LAUNCHER_RELEASE_NOTES (the entry's items, one XML paragraph each).
set(changelog ${CMAKE_CURRENT_LIST_DIR}/../debian/changelog)
cmake_path(NORMAL_PATH changelog)
# A new entry reconfigures the tree, so every output follows it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
file(READ ${changelog} text)

if(NOT text MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([^)]+)\\)")
  message(FATAL_ERROR "${changelog}: the first line names no version")
endif()
set(full_version ${CMAKE_MATCH_1})
string(REGEX REPLACE "^[0-9]+:" "" LAUNCHER_VERSION "${full_version}")
string(REGEX REPLACE "-[^-]*$" "" LAUNCHER_VERSION "${LAUNCHER_VERSION}")
if(NOT LAUNCHER_VERSION MATCHES "^([0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?)")
  message(FATAL_ERROR "${changelog}: version ${full_version} does not start with a number")
endif()
set(LAUNCHER_PROJECT_VERSION ${CMAKE_MATCH_1})

# The entry ends at its trailer: " -- name <address>  Mon, 21 Dec 2026 00:00:00 +0000".
set(trailer "\n -- [^\n]*>  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
if(NOT text MATCHES "${trailer}")
  message(FATAL_ERROR "${changelog}: the latest entry has no trailer line with a date")
endif()
set(day ${CMAKE_MATCH_1})
set(year ${CMAKE_MATCH_3})
set(abbreviations Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(months January February March April May June July August September October November December)
list(FIND abbreviations ${CMAKE_MATCH_2} index)
if(index LESS 0)
  message(FATAL_ERROR "${changelog}: no month ${CMAKE_MATCH_2}")
endif()
list(GET months ${index} month)
math(EXPR month_number "${index} + 1")
string(LENGTH "${day}" day_digits)
if(day_digits EQUAL 1)
  set(day 0${day})
endif()
if(month_number LESS 10)
  set(month_number 0${month_number})
endif()
set(LAUNCHER_RELEASE_DATE ${year}-${month_number}-${day})
set(LAUNCHER_RELEASE_MONTH "${month} ${year}")

# The items between the first line and the trailer: "  * text" with its
# continuation lines, each becoming one paragraph.
string(FIND "${text}" "\n" first_end)
string(REGEX MATCH "${trailer}" trailer_text "${text}")
string(FIND "${text}" "${trailer_text}" body_end)
math(EXPR body_length "${body_end} - ${first_end}")
string(SUBSTRING "${text}" ${first_end} ${body_length} body)
string(REPLACE "&" "&amp;" body "${body}")
string(REPLACE "<" "&lt;" body "${body}")
string(REPLACE ">" "&gt;" body "${body}")
# A semicolon would split the list of items; as a character reference it cannot.
string(REPLACE ";" "&#59;" body "${body}")
string(REGEX REPLACE "\n    +" " " body "${body}")
string(REGEX MATCHALL "\n  \\* [^\n]*" items "${body}")
set(LAUNCHER_RELEASE_NOTES "")
foreach(item IN LISTS items)
  string(REGEX REPLACE "^\n  \\* " "" item "${item}")
  string(APPEND LAUNCHER_RELEASE_NOTES "        <p>${item}</p>\n")
endforeach()
if(LAUNCHER_RELEASE_NOTES STREQUAL "")
  message(FATAL_ERROR "${changelog}: the latest entry lists no change")
endif()
string(STRIP "${LAUNCHER_RELEASE_NOTES}" LAUNCHER_RELEASE_NOTES)
