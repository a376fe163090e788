# Tests of the window's layers (tests/client/ui, tests/client/screens): one
# program per file, each run under its own Xvfb (the screen large enough for
# a 1280 x 1440 window) with the GUI test support. Like the code they test,
# they are compiled with KESTRUNE_UI_SIDE, so they too see only the client's
# public headers of the session and the client; KESTRUNE_WINDOW_FIXTURES
# lets them (and the window's benchmarks) use the codec, crypto, store and
# engine headers to play a peer and to read what was stored. They find the
# program and the same program without test hooks through KESTRUNE_PROGRAM
# and KESTRUNE_PROGRAM_NOHOOKS, and the screens' goldens in
# KESTRUNE_SCREENS_GOLDEN_DIR.

# The link-preview fetcher's test seams (an address policy that admits
# loopback, a resolver, a CA file) exist only in the test-hooks build, and
# only its own test and benchmark see them. The fetcher sits in the
# connection layer, below the window that runs it.
if(KESTRUNE_TEST_HOOKS)
  target_compile_definitions(kestrune_connection PRIVATE KESTRUNE_TEST_HOOKS)
endif()

if(KESTRUNE_TESTS)
  file(GLOB_RECURSE KESTRUNE_WINDOW_TESTS CONFIGURE_DEPENDS tests/client/ui/*_test.cpp tests/client/screens/*_test.cpp)
  # The screenshot suite's goldens were taken with the program's clocks
  # pinned (KESTRUNE_TEST_NOW), which only the test-hooks build reads.
  # The counts of lock takes (the chat frame's, the shell's poll's) are
  # kept only by the test-hooks build of the client.
  if(NOT KESTRUNE_TEST_HOOKS)
    list(FILTER KESTRUNE_WINDOW_TESTS EXCLUDE REGEX ".*/screenshot_suite_test\\.cpp$")
    list(FILTER KESTRUNE_WINDOW_TESTS EXCLUDE REGEX ".*/chat_frame_locks_test\\.cpp$")
    list(FILTER KESTRUNE_WINDOW_TESTS EXCLUDE REGEX ".*/frame_poll_locks_test\\.cpp$")
  endif()
  # The longest programs run as several test entries side by side, each a
  # share of the program's tests by GoogleTest's own sharding (a program
  # started by hand still runs them all). Alone, each was the longest run
  # of the test command, most of all in the sanitizer build. The screenshot
  # suite deals its shots into as many slices as it has shards here.
  set(screenshot_suite_shards 4)
  set(KESTRUNE_WINDOW_TEST_SHARDS screenshot_suite_test=${screenshot_suite_shards} app_program_test=4 app_auto_test=3
    window_events_test=3)
  # On a fresh clone ctest has no times of earlier runs and starts the tests
  # in the order they were added; a window program (seconds each, most of
  # all with sanitizers) started near the end kept the others waiting. The
  # costs start the window programs first, the shards of the longest before
  # them, and the short tests fill the cores at the end. ctest's own times
  # replace them once it has run the tests.
  set(window_cost 10)
  set(sharded_cost 30)
  foreach(src ${KESTRUNE_WINDOW_TESTS})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${kestrune_below} quorvane_gui_test_support GTest::gtest_main)
    # The tests reach an area's internals too: its private/ headers.
    target_include_directories(${name} PRIVATE tests/client/screens ${KESTRUNE_SCREEN_PRIVATE_DIRS})
    target_compile_definitions(${name} PRIVATE KESTRUNE_UI_SIDE KESTRUNE_WINDOW_FIXTURES
      KESTRUNE_PROGRAM="$<TARGET_FILE:kestrune>"
      KESTRUNE_PROGRAM_NOHOOKS="$<TARGET_FILE:kestrune_nohooks>"
      KESTRUNE_SCREENS_GOLDEN_DIR="${CMAKE_SOURCE_DIR}/tests/golden/screens")
    add_dependencies(${name} kestrune kestrune_nohooks)
    if(NOT name MATCHES "^link_(fetch|preview)_test$") # these two add the test hooks
      kestrune_test_flags(${name} window)
    endif()
    # No sound server is reachable (nor autospawned for a user that is not
    # root): the window runs without audio unless a test starts its own.
    # A hang guard for the whole program, far above what a loaded machine
    # with sanitizers needs.
    set(window_env "KESTRUNE_XVFB_SCREEN=1600x1500x24;PULSE_SERVER=unix:/nonexistent/kestrune-tests-have-no-sound")
    set(shards 1)
    foreach(entry ${KESTRUNE_WINDOW_TEST_SHARDS})
      if(entry MATCHES "^${name}=([0-9]+)$")
        set(shards ${CMAKE_MATCH_1})
      endif()
    endforeach()
    if(shards GREATER 1)
      math(EXPR last_shard "${shards} - 1")
      foreach(shard RANGE ${last_shard})
        add_test(NAME ${name}_${shard} COMMAND ${QUORVANE_XVFB_RUN} $<TARGET_FILE:${name}>)
        set_tests_properties(${name}_${shard} PROPERTIES TIMEOUT 900 COST ${sharded_cost}
          ENVIRONMENT "${window_env};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard};GTEST_OUTPUT=xml:${KESTRUNE_TEST_RESULTS}/${name}_${shard}.xml"
          WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
      endforeach()
    else()
      add_test(NAME ${name} COMMAND ${QUORVANE_XVFB_RUN} $<TARGET_FILE:${name}>)
      set_tests_properties(${name} PROPERTIES TIMEOUT 900 COST ${window_cost}
        ENVIRONMENT "${window_env};GTEST_OUTPUT=xml:${KESTRUNE_TEST_RESULTS}/${name}.xml"
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    endif()
  endforeach()
  # The screenshot suite: the real program on every screen it reaches from
  # its command line, in slices of two runs at a time, each on an Xvfb of
  # its own.
  if(TARGET screenshot_suite_test)
    math(EXPR last_shard "${screenshot_suite_shards} - 1")
    foreach(shard RANGE ${last_shard})
      set_tests_properties(screenshot_suite_test_${shard} PROPERTIES LABELS screens TIMEOUT 1200)
    endforeach()
  endif()
  # The program's own tests start the protocol test server's program, and
  # check what the program does with KESTRUNE_TEST_NOW only where it reads it.
  if(TARGET app_program_test)
    add_dependencies(app_program_test kestrune_testserver_cli)
    if(KESTRUNE_TEST_HOOKS)
      target_compile_definitions(app_program_test PRIVATE KESTRUNE_TEST_HOOKS)
    endif()
  endif()
  # The lock counts and the link fetcher's loopback seam (which the previews
  # end to end reach their pages through) exist only with the hooks.
  foreach(hooked chat_frame_locks_test frame_poll_locks_test link_fetch_test link_preview_test)
    if(KESTRUNE_TEST_HOOKS AND TARGET ${hooked})
      target_compile_definitions(${hooked} PRIVATE KESTRUNE_TEST_HOOKS)
    endif()
  endforeach()
  # The fence: compiled as a window file is, a header of the codec, crypto,
  # store, connection or session layer stops the compiler with its own error,
  # while the runtime's public headers and the records of base/ compile.
  set(fence_flags -std=c++20 -fsyntax-only -DKESTRUNE_UI_SIDE -I${CMAKE_SOURCE_DIR}/quorvane-library/src)
  foreach(layer base text codec crypto account_files store connection session runtime)
    list(APPEND fence_flags -I${CMAKE_SOURCE_DIR}/src/client/${layer})
  endforeach()
  foreach(header content_codec crypto_core msg_files engine_clock client_session)
    add_test(NAME window_fence_refuses_${header}
      COMMAND ${CMAKE_CXX_COMPILER} ${fence_flags} -include ${header}.h -x c++ /dev/null)
    set_tests_properties(window_fence_refuses_${header} PROPERTIES
      PASS_REGULAR_EXPRESSION "the window uses the client's public headers")
  endforeach()
  # The window's inner order: common, the areas, the shell on top; an area
  # reaches another only through the headers it exports.
  add_test(NAME window_layers COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/window_layers.py
    ${CMAKE_SOURCE_DIR}/src/client/screens)
  # The check itself, on small trees: two areas that include each other,
  # common/ reaching up and a header of another area's private/ folder are
  # refused, one area over another is admitted.
  set(layers_fixtures ${CMAKE_SOURCE_DIR}/tests/fixtures/window_layers)
  foreach(entry "both_ways|areas north and south include each other"
      "common_up|common includes the north area's north.h"
      "private_header|south/south.cpp: includes the north area's private north_parts.h" "one_way|")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 tree)
    list(GET entry 1 refusal)
    add_test(NAME window_layers_${tree} COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/window_layers.py
      ${layers_fixtures}/${tree})
    if(refusal)
      set_tests_properties(window_layers_${tree} PROPERTIES PASS_REGULAR_EXPRESSION "${refusal}")
    endif()
  endforeach()
  add_test(NAME window_fence_admits_public_headers
    COMMAND ${CMAKE_CXX_COMPILER} ${fence_flags} -include kestrune_client_api.h -include kestrune_client_jobs.h
      -include kestrune_client_events.h -include secure_bytes.h -x c++ /dev/null)
endif()

# The window's benchmarks (bench/window): the program's cold start and idle
# cost beside a bare Allegro program; they need a display and the test hooks.
if(KESTRUNE_BENCH)
  add_executable(bare_allegro_window bench/window/bare_allegro_window.cpp)
  target_link_libraries(bare_allegro_window PRIVATE kestrune_ui PkgConfig::ALLEGRO5_APP)
  add_executable(window_start_bench bench/window/window_start_bench.cpp)
  target_link_libraries(window_start_bench PRIVATE benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(window_start_bench PRIVATE KESTRUNE_PROGRAM="$<TARGET_FILE:kestrune>"
    KESTRUNE_BARE_PROGRAM="$<TARGET_FILE:bare_allegro_window>")
  add_dependencies(window_start_bench kestrune bare_allegro_window)
  add_executable(card_frame_bench bench/window/card_frame_bench.cpp)
  target_link_libraries(card_frame_bench PRIVATE kestrune_screens benchmark::benchmark benchmark::benchmark_main)
  # The chat view: scrolling, opening, a message to its drawn bubble and the
  # resident size. Not a window-side program: it fills the window's message
  # store through the engine's store calls under the client's lock.
  add_executable(chat_list_bench bench/window/chat_list_bench.cpp)
  target_link_libraries(chat_list_bench PRIVATE kestrune_screens kestrune_testserver benchmark::benchmark)
  # It watches the chat's picture decodes (a private header of the chat).
  target_include_directories(chat_list_bench PRIVATE ${KESTRUNE_SCREEN_PRIVATE_DIRS})
  # The program's memory signed in (an empty account, one without emoji
  # packs, 50 conversations of 2,000 messages) beside a bare Allegro window,
  # each a process of its own; the accounts are filled headlessly under the
  # client's lock, and the program needs the test hooks.
  add_executable(window_memory_bench bench/window/window_memory_bench.cpp)
  target_link_libraries(window_memory_bench PRIVATE kestrune_screens kestrune_testserver benchmark::benchmark)
  target_compile_definitions(window_memory_bench PRIVATE KESTRUNE_PROGRAM="$<TARGET_FILE:kestrune>"
    KESTRUNE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(window_memory_bench kestrune)
  # Years of history: start to the home list, opening a conversation of
  # 100,000 messages and scrolling to its start, and the memory, with 300
  # conversations and 1,000,000 messages written in bulk with the store's
  # own calls; the program needs the test hooks.
  add_executable(history_bench bench/window/history_bench.cpp)
  target_link_libraries(history_bench PRIVATE kestrune_screens kestrune_testserver benchmark::benchmark)
  target_compile_definitions(history_bench PRIVATE KESTRUNE_PROGRAM="$<TARGET_FILE:kestrune>"
    KESTRUNE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(history_bench kestrune)
  # A change of the search screen's query to its drawn hits over 100,000
  # messages, against the client's local search alone; it too fills the
  # window's message store under the client's lock.
  add_executable(search_bench bench/window/search_bench.cpp)
  target_link_libraries(search_bench PRIVATE kestrune_screens kestrune_testserver benchmark::benchmark)
  # Signing in from the window against the engine alone, and the per-frame
  # poll with 1,000 conversations, on the protocol test server in-process.
  add_executable(signin_bench bench/window/signin_bench.cpp)
  target_link_libraries(signin_bench PRIVATE kestrune_screens kestrune_testserver benchmark::benchmark
    benchmark::benchmark_main)
  target_compile_definitions(signin_bench PRIVATE KESTRUNE_UI_SIDE KESTRUNE_WINDOW_FIXTURES)
  # Enter in "New chat" to the chat screen's first frame against the
  # engine's look-up round trip alone.
  add_executable(new_chat_bench bench/window/new_chat_bench.cpp)
  target_link_libraries(new_chat_bench PRIVATE kestrune_screens kestrune_testserver benchmark::benchmark
    benchmark::benchmark_main)
  target_compile_definitions(new_chat_bench PRIVATE KESTRUNE_UI_SIDE KESTRUNE_WINDOW_FIXTURES)
  # The group-information screen: a frame with 64 members against 10, and
  # the switch from the chat; it puts the members into the window's store
  # under the client's lock.
  add_executable(groupinfo_bench bench/window/groupinfo_bench.cpp)
  target_link_libraries(groupinfo_bench PRIVATE kestrune_screens kestrune_testserver benchmark::benchmark
    benchmark::benchmark_main)
  # One frame of the emoji picker with 100 and with 2,000 pack entries.
  add_executable(picker_frame_bench bench/window/picker_frame_bench.cpp)
  target_link_libraries(picker_frame_bench PRIVATE kestrune_screens benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(picker_frame_bench PRIVATE KESTRUNE_UI_SIDE KESTRUNE_WINDOW_FIXTURES)
  # The window's fonts loaded with their fallback fonts against DejaVu alone,
  # and a line of emoji and Japanese measured through the chain.
  add_executable(fonts_load_bench bench/window/fonts_load_bench.cpp)
  target_link_libraries(fonts_load_bench PRIVATE kestrune_ui benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(fonts_load_bench PRIVATE KESTRUNE_UI_SIDE KESTRUNE_WINDOW_FIXTURES)
  # Probe, decode and shrink of an 8 MiB JPEG against al_load_bitmap.
  add_executable(image_bench bench/window/image_bench.cpp)
  target_link_libraries(image_bench PRIVATE kestrune_screens benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(image_bench PRIVATE KESTRUNE_UI_SIDE KESTRUNE_WINDOW_FIXTURES)
  # A 100 KiB page through the link-preview fetcher against curl, over
  # HTTP and HTTPS on loopback (needs the test hooks to reach loopback).
  add_executable(link_fetch_bench bench/window/link_fetch_bench.cpp)
  target_link_libraries(link_fetch_bench PRIVATE kestrune_ui kestrune_test_support benchmark::benchmark
    benchmark::benchmark_main)
  target_compile_definitions(link_fetch_bench PRIVATE KESTRUNE_UI_SIDE KESTRUNE_WINDOW_FIXTURES)
  if(KESTRUNE_TEST_HOOKS)
    target_compile_definitions(link_fetch_bench PRIVATE KESTRUNE_TEST_HOOKS)
  endif()
  # Enter in the chat composer to the peer's notification, against the same
  # text through the client's API, on the protocol test server in-process.
  add_executable(composer_send_bench bench/window/composer_send_bench.cpp)
  target_link_libraries(composer_send_bench PRIVATE kestrune_screens kestrune_testserver benchmark::benchmark
    benchmark::benchmark_main)
  target_compile_definitions(composer_send_bench PRIVATE KESTRUNE_UI_SIDE KESTRUNE_WINDOW_FIXTURES)
  # The settings screen to the backups screen's first frame, and a backups
  # frame with its status labels kept against one that wraps them again.
  add_executable(backup_bench bench/window/backup_bench.cpp)
  target_link_libraries(backup_bench PRIVATE kestrune_screens benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(backup_bench PRIVATE KESTRUNE_UI_SIDE KESTRUNE_WINDOW_FIXTURES)
  # A theme change pressed on the settings screen to its first frame with
  # the rebuilt toolkit.
  add_executable(settings_bench bench/window/settings_bench.cpp)
  target_link_libraries(settings_bench PRIVATE kestrune_screens benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(settings_bench PRIVATE KESTRUNE_UI_SIDE KESTRUNE_WINDOW_FIXTURES)
  # Every signed-in screen's switch, the first (the window built) and later
  # ones, to the end of its first frame: a table (a plain timing program).
  add_executable(screen_switch_bench bench/window/screen_switch_bench.cpp)
  target_link_libraries(screen_switch_bench PRIVATE kestrune_screens kestrune_testserver)
endif()

# The image probe over arbitrary bytes, decoding what it passes (no display).
if(KESTRUNE_FUZZ)
  add_executable(image_probe_fuzz fuzz/window/image_probe_fuzz.cpp)
  target_compile_options(image_probe_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(image_probe_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(image_probe_fuzz PRIVATE kestrune_ui)
  # The link-preview page scanner and the response reader (head, chunked
  # bodies, limits) over arbitrary bytes.
  add_executable(link_fetch_fuzz fuzz/window/link_fetch_fuzz.cpp)
  target_compile_options(link_fetch_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(link_fetch_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(link_fetch_fuzz PRIVATE kestrune_ui)
endif()
