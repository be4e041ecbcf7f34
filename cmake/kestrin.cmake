# One static library per folder under src/, made of every .cpp in it.
# Headers are included as "<folder>/<name>.hpp" from the src/ root.
function(kestrin_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp")
  if(sources)
    add_library(kestrin_${name} STATIC ${sources})
    target_include_directories(kestrin_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(kestrin_${name} PUBLIC ${ARG_DEPS})
  else()
    # A folder that holds only headers so far.
    add_library(kestrin_${name} INTERFACE)
    target_include_directories(kestrin_${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(kestrin_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# One test program per folder under tests/, made of every .cpp in it.
function(kestrin_test_folder name)
  cmake_parse_arguments(ARG "" "PROCESSORS" "DEPS" ${ARGN})
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_test ${sources})
  target_link_libraries(${name}_test PRIVATE kestrin_test_support ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_test
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
    PROPERTIES ENVIRONMENT "KESTRIN_FIXTURES=${PROJECT_SOURCE_DIR}/tests/fixtures" PROCESSORS ${ARG_PROCESSORS}
    DISCOVERY_TIMEOUT 30)
endfunction()
