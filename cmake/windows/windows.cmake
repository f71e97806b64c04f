# Windows-only parts of the build: the module's resources, and the host stand-in
# with the program that checks the DLL under Wine when cross-compiling.
enable_language(RC)

# The property resource's bytes come from a native tool of the Linux build,
# because a cross build cannot run its own programs without an emulator.
set(VELKO_NATIVE_BUILD_DIR "" CACHE PATH "Native (Linux) build folder holding velko-property-resource, velko.so and velko-crosscheck")
set(VELKO_PROPERTY_RESOURCE_TOOL "${VELKO_NATIVE_BUILD_DIR}/velko-property-resource" CACHE FILEPATH
    "Native program that writes the property resource's bytes")
if(NOT VELKO_NATIVE_BUILD_DIR AND NOT EXISTS "${VELKO_PROPERTY_RESOURCE_TOOL}")
  message(FATAL_ERROR "Set VELKO_NATIVE_BUILD_DIR to a native build folder (scripts/build-windows.sh does).")
endif()

set(VELKO_RESOURCE_DIR ${CMAKE_BINARY_DIR}/windows)
set(VELKO_PROPERTY_RESOURCE_FILE ${VELKO_RESOURCE_DIR}/velko-properties.bin)
add_custom_command(
  OUTPUT ${VELKO_PROPERTY_RESOURCE_FILE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VELKO_RESOURCE_DIR}
  COMMAND ${VELKO_PROPERTY_RESOURCE_TOOL} ${VELKO_PROPERTY_RESOURCE_FILE}
  DEPENDS ${VELKO_PROPERTY_RESOURCE_TOOL}
  COMMENT "Writing the property resource with the native tool"
  VERBATIM)
configure_file(${CMAKE_CURRENT_LIST_DIR}/velko.rc.in ${VELKO_RESOURCE_DIR}/velko.rc @ONLY)
set_source_files_properties(${VELKO_RESOURCE_DIR}/velko.rc PROPERTIES OBJECT_DEPENDS ${VELKO_PROPERTY_RESOURCE_FILE})
target_sources(velko PRIVATE ${VELKO_RESOURCE_DIR}/velko.rc ${VELKO_PROPERTY_RESOURCE_FILE})
target_include_directories(velko PRIVATE $<$<COMPILE_LANGUAGE:RC>:${VELKO_RESOURCE_DIR}>)
