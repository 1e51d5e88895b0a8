# Areas are listed by name, so a missing area is a configuration error and a folder that holds an
# area but is not listed is refused too: nothing is built or skipped silently.

# Fails when a folder below the current source folder holds `marker` and is not in the list.
function(tavrin_refuse_unlisted marker)
  file(GLOB found RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/${marker})
  foreach(path ${found})
    get_filename_component(folder ${path} DIRECTORY)
    if(NOT folder IN_LIST ARGN)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${folder} holds ${marker} but is not listed")
    endif()
  endforeach()
endfunction()

# Includes <area>/sources.cmake of every listed area; each appends its files to the caller's
# source list (a macro, so the lists it appends to are the caller's).
macro(tavrin_area_sources)
  foreach(tavrin_area ${ARGN})
    include(${CMAKE_CURRENT_SOURCE_DIR}/${tavrin_area}/sources.cmake)
  endforeach()
  tavrin_refuse_unlisted(sources.cmake ${ARGN})
endmacro()

# Adds <area>/CMakeLists.txt of every listed area.
function(tavrin_area_subdirectories)
  foreach(area ${ARGN})
    add_subdirectory(${area})
  endforeach()
  tavrin_refuse_unlisted(CMakeLists.txt ${ARGN})
endfunction()
