# Checks the built module file as a host sees it, without loading it:
#   cmake -DNM=... -DOBJCOPY=... -DMODULE=velko.so -DRESOURCE_TOOL=velko-property-resource
#         -DWORK_DIR=... -P check_module_file.cmake
# The module exports EffectMainExtra and nothing else, and its ".ZOKL" section
# holds exactly the bytes that the resource tool writes for the Windows build.
foreach(var NM OBJCOPY MODULE RESOURCE_TOOL WORK_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${NM} -D --defined-only --format=posix ${MODULE}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" symbol_lines "${symbols}")
set(names "")
foreach(line ${symbol_lines})
  string(REGEX REPLACE " .*" "" name "${line}")
  list(APPEND names ${name})
endforeach()
if(NOT names STREQUAL "EffectMainExtra")
  message(FATAL_ERROR "the module must export exactly EffectMainExtra, it exports: ${names}")
endif()

file(MAKE_DIRECTORY ${WORK_DIR})
set(section_file ${WORK_DIR}/zokl-section.bin)
set(tool_file ${WORK_DIR}/zokl-tool.bin)
file(REMOVE ${section_file} ${tool_file})
execute_process(COMMAND ${OBJCOPY} -O binary --only-section=.ZOKL ${MODULE} ${section_file}
  RESULT_VARIABLE objcopy_result)
execute_process(COMMAND ${RESOURCE_TOOL} ${tool_file} RESULT_VARIABLE tool_result)
if(NOT objcopy_result EQUAL 0 OR NOT tool_result EQUAL 0)
  message(FATAL_ERROR "could not extract the section (${objcopy_result}) or run the tool (${tool_result})")
endif()
file(SIZE ${section_file} section_size)
file(SIZE ${tool_file} tool_size)
if(NOT section_size EQUAL 358 OR NOT tool_size EQUAL 358)
  message(FATAL_ERROR "section .ZOKL has ${section_size} bytes and the tool wrote ${tool_size}; both must be 358")
endif()
file(SHA256 ${section_file} section_hash)
file(SHA256 ${tool_file} tool_hash)
if(NOT section_hash STREQUAL tool_hash)
  message(FATAL_ERROR "section .ZOKL differs from what velko-property-resource writes")
endif()
