# Every header of the module and the host stand-in compiles on its own: one
# tiny translation unit per header, with the project's warnings as errors. The
# headers are found, not listed, so that a new one is checked from the start.
file(GLOB_RECURSE VELKO_CHECKED_HEADERS CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
  ${CMAKE_SOURCE_DIR}/host/*.h ${CMAKE_SOURCE_DIR}/effect/*.h ${CMAKE_SOURCE_DIR}/render/*.h
  ${CMAKE_SOURCE_DIR}/resources/*.h ${CMAKE_SOURCE_DIR}/sim/*.h)
set(VELKO_HEADER_UNITS)
foreach(header ${VELKO_CHECKED_HEADERS})
  string(MAKE_C_IDENTIFIER ${header} unit_name)
  set(unit ${CMAKE_BINARY_DIR}/header_check/${unit_name}.cpp)
  file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${header}\"\n")
  list(APPEND VELKO_HEADER_UNITS ${unit})
endforeach()
add_library(velko_header_check OBJECT ${VELKO_HEADER_UNITS})
target_link_libraries(velko_header_check PRIVATE velko_host_headers velko_warnings)
