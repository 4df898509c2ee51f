# add_child_directories(): add_subdirectory() for every folder beside the
# calling CMakeLists.txt that has one of its own, so a new group of tests,
# benchmarks or fuzz targets needs no edit of a shared list.
function(add_child_directories)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
