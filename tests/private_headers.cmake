# A library's own headers are out of reach from above: a file compiled with
# the include directories a library shows the folders above finds its public
# headers and not its internal ones (each probe one line, -fsyntax-only).
set(nubra_probe_cases
  "nubra_zip|member_list.h|shown" "nubra_zip|member_data.h|kept" "nubra_zip|zip_attrs.h|kept"
  "nubra_regexp|regexp.h|shown" "nubra_regexp|regexp_plan.h|kept" "nubra_regexp|regexp_program.h|kept"
  "nubra_api|filename_resolve.h|shown" "nubra_api|runtime_state.h|kept"
  "nubra_wrapper_core|archive_notes.h|shown" "nubra_wrapper_core|zip_io.h|kept"
  "nubra_proc|signal_defaults.h|shown" "nubra_proc|containment_roots.h|kept"
  "nubra_job_check|archive_members.h|shown" "nubra_job_check|job_check_internal.h|kept")
set(nubra_probe_args "")
foreach(c ${nubra_probe_cases})
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 lib)
  list(GET parts 1 header)
  list(GET parts 2 expect)
  # What the library shows above it, and what it links shows (the headers
  # its public ones include).
  list(APPEND nubra_probe_args
    "${header}|${expect}|$<JOIN:$<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>,|>")
endforeach()
add_test(NAME PrivateHeaders.RefusedFromAboveAndPublicOnesFound
  COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/private_headers
          "-DCASES=${nubra_probe_args}" -P ${CMAKE_CURRENT_LIST_DIR}/private_headers_check.cmake)
set_tests_properties(PrivateHeaders.RefusedFromAboveAndPublicOnesFound PROPERTIES TIMEOUT 60 LABELS build)
