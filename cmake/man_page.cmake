# A tool's man page, made from its --help and --version by help2man at build
# time and installed beside the tool; and where the installed tool finds the
# installed module.
include_guard(GLOBAL)

find_program(VELKO_HELP2MAN help2man)
if(NOT VELKO_HELP2MAN)
  message(STATUS "help2man not found: the tools are installed without man pages (scripts/deps.sh installs it)")
endif()

function(velko_man_page target summary)
  if(NOT VELKO_HELP2MAN)
    return()
  endif()
  set(page ${CMAKE_BINARY_DIR}/man/${target}.1)
  # The leak checker of a sanitizer build must not fail a tool that only prints its help.
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            ${VELKO_HELP2MAN} --no-info --name=${summary} --output=${page} $<TARGET_FILE:${target}>
    DEPENDS ${target}
    COMMENT "Man page of ${target}"
    VERBATIM)
  add_custom_target(${target}_man ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

# Where an installed tool looks for the installed module, from the prefix.
function(velko_finds_installed_module target)
  target_compile_definitions(${target} PRIVATE
    VELKO_INSTALLED_MODULE="${CMAKE_INSTALL_LIBDIR}/velko/$<TARGET_FILE_NAME:velko>")
endfunction()
