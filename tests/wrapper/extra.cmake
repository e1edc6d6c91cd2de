# A fully static build of the example worker: the task of the wrapper run in
# a root that holds no C library.
if(NUBRA_WRAPPER_STATIC AND TARGET wrapper_wrapper_static_test)
  add_executable(wrapper_static_example_worker ${CMAKE_SOURCE_DIR}/examples/example_worker.cpp)
  target_link_options(wrapper_static_example_worker PRIVATE -static)
  set_target_properties(wrapper_static_example_worker PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(wrapper_wrapper_static_test wrapper_static_example_worker nubra_wrapper example_zip)
  target_compile_definitions(wrapper_wrapper_static_test PRIVATE
    NUBRA_WRAPPER_STATIC=1
    NUBRA_STATIC_EXAMPLE_WORKER="$<TARGET_FILE:wrapper_static_example_worker>")
endif()
