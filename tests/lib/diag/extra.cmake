# Child program for the crash-report tests: exported symbols so that the C
# library's symbol texts name its functions.
add_executable(lib_crash_child ${CMAKE_CURRENT_LIST_DIR}/crash_child.cpp)
target_link_libraries(lib_crash_child PRIVATE nubra_diag)
set_target_properties(lib_crash_child PROPERTIES
  ENABLE_EXPORTS ON
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
if(TARGET lib_diag_crash_report_test)
  add_dependencies(lib_diag_crash_report_test lib_crash_child)
  target_compile_definitions(lib_diag_crash_report_test PRIVATE
    NUBRA_CRASH_CHILD="$<TARGET_FILE:lib_crash_child>")
endif()
