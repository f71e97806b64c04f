# Windows-only parts of the build: the module's resources, and the host stand-in
# with the program that checks the DLL under Wine when cross-compiling.
enable_language(RC)

# The property resource's bytes come from velko-property-resource. A cross build
# cannot run its own programs, so it takes the tool of a native (Linux) build,
# whose velko.so and velko-crosscheck the Windows tests also compare against.
if(CMAKE_CROSSCOMPILING)
  set(VELKO_NATIVE_BUILD_DIR "" CACHE PATH "Native build folder with velko-property-resource, velko.so and velko-crosscheck")
  if(NOT VELKO_NATIVE_BUILD_DIR)
    message(FATAL_ERROR "Set VELKO_NATIVE_BUILD_DIR to a native build folder (scripts/build-windows.sh does).")
  endif()
  set(VELKO_PROPERTY_RESOURCE_TOOL ${VELKO_NATIVE_BUILD_DIR}/velko-property-resource)
else()
  set(VELKO_PROPERTY_RESOURCE_TOOL velko-property-resource)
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
# The static C++ runtime brings its debug sections along; a release DLL sheds them.
target_link_options(velko PRIVATE $<$<CONFIG:Release>:-s>)

# The cross build also makes the host stand-in and the program that drives the
# DLL under Wine, and runs the Windows tests (tests/windows/).
if(CMAKE_CROSSCOMPILING AND NOT VELKO_BUILD_HOST_TOOLS)
  enable_testing()
  add_subdirectory(${CMAKE_SOURCE_DIR}/sim ${CMAKE_BINARY_DIR}/sim EXCLUDE_FROM_ALL)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/windows ${CMAKE_BINARY_DIR}/tests/windows)
endif()
