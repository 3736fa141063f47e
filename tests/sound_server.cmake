# A private PulseAudio daemon for the tests that play or record sound (source files named
# *_sound_test.cpp): started once before them, ended after them, its runtime folder in the
# build tree so it never meets the user's own sound server.
set(QUILLORA_SOUND_FOLDER ${CMAKE_BINARY_DIR}/sound-server)
set(QUILLORA_SOUND_RUNTIME ${QUILLORA_SOUND_FOLDER}/runtime)
add_test(NAME sound_server.start COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/sound-server.sh start ${QUILLORA_SOUND_FOLDER})
add_test(NAME sound_server.stop COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/sound-server.sh stop ${QUILLORA_SOUND_FOLDER})
set_tests_properties(sound_server.start PROPERTIES FIXTURES_SETUP sound_server RESOURCE_LOCK sound_server)
set_tests_properties(sound_server.stop PROPERTIES FIXTURES_CLEANUP sound_server RESOURCE_LOCK sound_server)
