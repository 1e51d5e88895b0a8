# The codec library: the codec (codec/) and the definitions catalog (definitions/), on the
# platform's pure units (tavrin_platform_core) alone. Included by this folder's CMakeLists.txt
# and by the codec's fuzz project.
set(TAVRIN_HL7_SOURCES)
include(${CMAKE_CURRENT_LIST_DIR}/definitions/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/codec/sources.cmake)
add_library(tavrin_hl7_codec STATIC ${TAVRIN_HL7_SOURCES})
target_include_directories(tavrin_hl7_codec PUBLIC ${TAVRIN_SOURCE_ROOT})
target_link_libraries(tavrin_hl7_codec PUBLIC tavrin_platform_core)
