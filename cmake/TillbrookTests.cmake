include(GoogleTest)
find_package(GTest REQUIRED)

# One executable per *_test.cpp file, so that one area's tests build and fail on their own.
# Extra arguments: LINK <targets>, PROPERTIES <ctest properties for every discovered test>.
function(tillbrook_add_tests dir)
  cmake_parse_arguments(ARG "" "PREFIX" "LINK;PROPERTIES" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    set(target ${ARG_PREFIX}${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main tillbrook_flags)
    target_compile_definitions(${target} PRIVATE
      TILLBROOK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      TILLBROOK_BINARY_DIR="${CMAKE_BINARY_DIR}"
      TILLBROOK_TEST_MODELS_DIR="${CMAKE_BINARY_DIR}/test-models"
      TILLBROOK_OCR_MODELS_DIR="${CMAKE_SOURCE_DIR}/generated/ocr")
    if(TARGET tillbrook)
      target_compile_definitions(${target} PRIVATE TILLBROOK_EXECUTABLE="$<TARGET_FILE:tillbrook>")
      add_dependencies(${target} tillbrook)
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ${ARG_PROPERTIES})
  endforeach()
endfunction()
