# Export tables: one source table per shared library, lines "ordinal name".
# C++ entries (names holding "::") go into an extern "C++" block as patterns.
# From it come the linker version script and a test that the library exports
# exactly these names.
set(QV_CHECK_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/../tools/check_exports.py)

# include/qv_export.h: QV_EXPORT and QV_VISIBLE, the one spelling of what a
# library shows.
add_library(QvExportHeader INTERFACE)
target_include_directories(QvExportHeader INTERFACE ${CMAKE_CURRENT_LIST_DIR}/../include)

function(qv_export_library target table)
  target_link_libraries(${target} PRIVATE QvExportHeader)
  get_filename_component(table ${table} ABSOLUTE)
  # The map is written at configure time: a changed table reconfigures.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  file(STRINGS ${table} lines)
  set(c_names "")
  set(cxx_names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    string(REGEX MATCH "^([0-9]+)[ \t]+(.+)$" ok "${line}")
    if(NOT ok)
      message(FATAL_ERROR "${table}: bad line '${line}'")
    endif()
    set(name "${CMAKE_MATCH_2}")
    if(name MATCHES "::")
      string(APPEND cxx_names "    ${name};\n")
    else()
      string(APPEND c_names "    ${name};\n")
    endif()
  endforeach()
  set(script "{\n  global:\n${c_names}")
  if(NOT cxx_names STREQUAL "")
    string(APPEND script "    extern \"C++\" {\n${cxx_names}    };\n")
  endif()
  string(APPEND script "  local: *;\n};\n")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(WRITE ${out}.tmp "${script}")
  configure_file(${out}.tmp ${out} COPYONLY)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${out} ${table})
  target_link_options(${target} PRIVATE "-Wl,--version-script=${out}" -Wl,-Bsymbolic-functions -Wl,--no-undefined)
  if(QV_TESTS)
    add_test(NAME exports.${target}
             COMMAND ${QV_PYTHON} ${QV_CHECK_EXPORTS} $<TARGET_FILE:${target}> ${table})
  endif()
endfunction()
