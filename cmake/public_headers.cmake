# A library's headers are its own unless it names them public: the folder
# is on its own include path only, and the libraries above it see a
# directory in the build tree that holds links to the named headers and no
# others. So an include of another library's internal header fails the
# build, as an include that runs upward does.
#
#   nubra_public_headers(target folder header...)
#
# The tests, fuzz targets and benchmarks look inside what they check: they
# get every folder's own directory (NUBRA_PRIVATE_INCLUDE_DIRS).
set_property(GLOBAL PROPERTY NUBRA_PRIVATE_INCLUDE_DIRS "")

function(nubra_public_headers target folder)
  string(REPLACE "/" "_" tag ${target})
  set(public_dir ${CMAKE_BINARY_DIR}/public_headers/${tag})
  # Made afresh at each configure, so a header taken off the list goes.
  file(REMOVE_RECURSE ${public_dir})
  file(MAKE_DIRECTORY ${public_dir})
  foreach(header ${ARGN})
    if(NOT EXISTS ${folder}/${header})
      message(FATAL_ERROR "${target}: public header ${folder}/${header} does not exist")
    endif()
    file(CREATE_LINK ${folder}/${header} ${public_dir}/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PRIVATE ${folder} PUBLIC ${public_dir})
  set_property(GLOBAL APPEND PROPERTY NUBRA_PRIVATE_INCLUDE_DIRS ${folder})
endfunction()

# A static library of every .cpp in folder, showing the headers after PUBLIC
# and linking the libraries after LINKS (the common library and the tools
# are made of these, one per folder).
#
#   nubra_folder_library(name folder LINKS lib... PUBLIC header...)
function(nubra_folder_library name folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "LINKS;PUBLIC")
  # Libraries named before any keyword are linked too (the older form).
  list(APPEND arg_LINKS ${arg_UNPARSED_ARGUMENTS})
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  add_library(${name} STATIC ${sources})
  nubra_public_headers(${name} ${folder} ${arg_PUBLIC})
  target_link_libraries(${name} PUBLIC ${arg_LINKS})
endfunction()
