# The loadable module: velko.so on Linux, velko.dll on Windows. It depends on the
# C++ standard library alone and exports exactly one symbol, EffectMainExtra.
file(GLOB VELKO_MODULE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/host/*.cpp
  ${CMAKE_SOURCE_DIR}/effect/*.cpp
  ${CMAKE_SOURCE_DIR}/render/*.cpp
  ${CMAKE_SOURCE_DIR}/resources/*.cpp)

# The module's code, also linked straight into unit tests of pure functions.
add_library(velko_core STATIC ${VELKO_MODULE_SOURCES})
target_link_libraries(velko_core PUBLIC velko_host_headers PRIVATE velko_warnings)
set_target_properties(velko_core PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

add_library(velko MODULE ${VELKO_MODULE_SOURCES})
target_link_libraries(velko PRIVATE velko_host_headers velko_warnings)
set_target_properties(velko PROPERTIES
  PREFIX ""
  OUTPUT_NAME velko
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_compile_definitions(velko PRIVATE VELKO_BUILDING_MODULE=1)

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
