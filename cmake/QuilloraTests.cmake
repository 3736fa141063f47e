# quillora_add_tests(<layer> <libs...>): one test executable per tests/<layer>/*_test.cpp,
# each case registered with CTest so the suite runs in parallel.
function(quillora_add_tests layer)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${layer}/*_test.cpp)
  # Headers too, so that a helper QObject among them gets its meta-object.
  file(GLOB support_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${layer}/support/*.cpp
    ${CMAKE_SOURCE_DIR}/tests/${layer}/support/*.h)
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    set(target ${layer}_${name})
    add_executable(${target} ${src} ${support_sources})
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    # The modules the layers open on first use (the HTTP one) are at the top of the build folder.
    set_target_properties(${target} PROPERTIES BUILD_RPATH ${CMAKE_BINARY_DIR})
    set(extra "")
    if(name MATCHES "_sound_test$" AND DEFINED QUILLORA_SOUND_RUNTIME)
      # Plays or records through the private sound server (tests/sound_server.cmake), one at a
      # time; the test points its process at the server's runtime folder itself.
      set(extra FIXTURES_REQUIRED sound_server RESOURCE_LOCK sound_server)
      target_compile_definitions(${target} PRIVATE QUILLORA_SOUND_RUNTIME="${QUILLORA_SOUND_RUNTIME}"
        QUILLORA_SOUND_FOLDER="${QUILLORA_SOUND_FOLDER}"
        QUILLORA_SOUND_SCRIPT="${CMAKE_SOURCE_DIR}/tests/sound-server.sh")
    endif()
    gtest_discover_tests(${target}
      TEST_PREFIX "${layer}."
      DISCOVERY_TIMEOUT 60
      # A hung test fails on its own instead of stalling the whole run.
      PROPERTIES ${extra} LABELS ${layer} TIMEOUT 600 ENVIRONMENT QT_QPA_PLATFORM=offscreen)
  endforeach()
endfunction()
