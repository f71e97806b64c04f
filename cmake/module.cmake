# The loadable module: velko.so on Linux, velko.dll on Windows. It depends on the
# C++ standard library alone and exports exactly one symbol, EffectMainExtra.
# The module's code, compiled once: for the module and for the unit tests that
# link its pure functions straight in (velko_core).
add_library(velko_objects OBJECT
  ${CMAKE_SOURCE_DIR}/effect/entry.cpp
  ${CMAKE_SOURCE_DIR}/effect/lifecycle.cpp
  ${CMAKE_SOURCE_DIR}/effect/params_setup.cpp
  ${CMAKE_SOURCE_DIR}/effect/pre_render.cpp
  ${CMAKE_SOURCE_DIR}/effect/string_table.cpp
  ${CMAKE_SOURCE_DIR}/host/services.cpp
  ${CMAKE_SOURCE_DIR}/render/commands.cpp
  ${CMAKE_SOURCE_DIR}/render/distance.cpp
  ${CMAKE_SOURCE_DIR}/render/distort_pixel.cpp
  ${CMAKE_SOURCE_DIR}/render/geometry.cpp
  ${CMAKE_SOURCE_DIR}/render/render_depth.cpp
  ${CMAKE_SOURCE_DIR}/render/weight_tables.cpp
  ${CMAKE_SOURCE_DIR}/resources/property_resource.cpp)
target_link_libraries(velko_objects PUBLIC velko_host_headers PRIVATE velko_warnings)
set_target_properties(velko_objects PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

add_library(velko_core STATIC $<TARGET_OBJECTS:velko_objects>)
target_link_libraries(velko_core PUBLIC velko_host_headers)

add_library(velko MODULE $<TARGET_OBJECTS:velko_objects>)
target_link_libraries(velko PRIVATE velko_host_headers)
set_target_properties(velko PROPERTIES
  PREFIX ""
  OUTPUT_NAME velko)

if(WIN32)
  target_sources(velko PRIVATE ${CMAKE_SOURCE_DIR}/cmake/velko.def)
  target_link_options(velko PRIVATE -static-libgcc -static-libstdc++ -static)
else()
  target_link_options(velko PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/velko.version)
  # clang's sanitizer runtimes live in the executable, so their symbols stay undefined here.
  if(NOT (VELKO_SANITIZER AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(velko PRIVATE -Wl,-z,defs)
  endif()
  set_property(TARGET velko APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/velko.version)
endif()

install(TARGETS velko LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/velko RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Writes the property resource's bytes for the Windows build's resource compiler.
# Built natively only: a cross build uses the one of a native build folder.
if(NOT CMAKE_CROSSCOMPILING)
  add_executable(velko-property-resource ${CMAKE_SOURCE_DIR}/resources/tools/velko-property-resource.cpp)
  target_link_libraries(velko-property-resource PRIVATE velko_host_headers velko_warnings)
endif()
