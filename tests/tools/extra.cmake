# The task program of the kill-and-restart soak and of the load test.
add_executable(tools_soak_task ${CMAKE_CURRENT_LIST_DIR}/soak_task.cpp)
set_target_properties(tools_soak_task PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

# The load test: 64 wrappers for two minutes. Label "load" only, so that it
# can be run on its own (ctest -L load) and left out of the rest (-LE load).
if(TARGET nubra_client_sim_lib)
  add_executable(tools_load_run ${CMAKE_CURRENT_LIST_DIR}/load_run.cpp)
  target_link_libraries(tools_load_run PRIVATE nubra_client_sim_lib
    GTest::gtest GTest::gtest_main)
  target_include_directories(tools_load_run PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(tools_load_run PRIVATE
    NUBRA_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    NUBRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(tools_load_run PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(tools_load_run DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 400 LABELS load)
endif()

foreach(t tools_sim_soak_test tools_load_run tools_sim_containment_test tools_sim_job_processes_test
    tools_sim_marked_processes_test)
  if(TARGET ${t})
    add_dependencies(${t} tools_soak_task)
    target_compile_definitions(${t} PRIVATE NUBRA_SOAK_TASK="$<TARGET_FILE:tools_soak_task>")
  endif()
endforeach()

# The restart check's end-to-end test runs the laid-out example jobs.
if(TARGET tools_restart_restart_check_e2e_test)
  foreach(job example_job appending_job inplace_job)
    if(TARGET ${job})
      add_dependencies(tools_restart_restart_check_e2e_test ${job})
    endif()
  endforeach()
endif()

# The task of the isolation tests: tries reads, writes, connects and signals.
add_executable(tools_isolation_probe ${CMAKE_CURRENT_LIST_DIR}/isolation_probe.cpp)
set_target_properties(tools_isolation_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
# Runs a program where new user namespaces are refused (a host that forbids them).
add_executable(tools_no_userns ${CMAKE_CURRENT_LIST_DIR}/no_userns.cpp)
set_target_properties(tools_no_userns PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
if(TARGET tools_sim_isolation_e2e_test)
  add_dependencies(tools_sim_isolation_e2e_test tools_isolation_probe tools_no_userns tools_soak_task
    nubra_client_sim nubra_wrapper)
  target_compile_definitions(tools_sim_isolation_e2e_test PRIVATE
    NUBRA_ISOLATION_PROBE="$<TARGET_FILE:tools_isolation_probe>"
    NUBRA_NO_USERNS="$<TARGET_FILE:tools_no_userns>"
    NUBRA_SOAK_TASK="$<TARGET_FILE:tools_soak_task>")
endif()
if(TARGET tools_sim_host_policy_e2e_test)
  add_dependencies(tools_sim_host_policy_e2e_test tools_isolation_probe tools_no_userns tools_soak_task
    nubra_client_sim nubra_wrapper)
  target_compile_definitions(tools_sim_host_policy_e2e_test PRIVATE
    NUBRA_ISOLATION_PROBE="$<TARGET_FILE:tools_isolation_probe>"
    NUBRA_NO_USERNS="$<TARGET_FILE:tools_no_userns>"
    NUBRA_SOAK_TASK="$<TARGET_FILE:tools_soak_task>")
endif()
