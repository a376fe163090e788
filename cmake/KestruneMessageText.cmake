# Message text (the UI kit's composer and markdown renderer): its fuzz
# target and its benchmark. Both link the client layers together with the
# toolkit (kestrune_ui), which the generic fuzz/* and bench/* targets do
# not, so they live in folders of their own.

if(KESTRUNE_FUZZ)
  # No display: the built-in font only.
  add_executable(message_text_fuzz fuzz/window/message_text_fuzz.cpp)
  target_compile_options(message_text_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(message_text_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(message_text_fuzz PRIVATE kestrune_ui)
endif()

if(KESTRUNE_BENCH)
  # Needs a display: run under tests/support/gui/run_with_xvfb.sh.
  add_executable(message_text_bench bench/window/message_text_bench.cpp)
  target_link_libraries(message_text_bench PRIVATE kestrune_ui benchmark::benchmark benchmark::benchmark_main)
endif()
