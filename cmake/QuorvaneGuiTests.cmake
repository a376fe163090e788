# The toolkit's tests, benchmarks, gallery and fuzz targets; the library
# itself is in cmake/QuorvaneGui.cmake.

set(QUORVANE_XVFB_RUN ${CMAKE_SOURCE_DIR}/tests/support/gui/run_with_xvfb.sh)

if(KESTRUNE_TESTS)
  file(GLOB_RECURSE QUORVANE_GUI_TEST_SUPPORT CONFIGURE_DEPENDS tests/support/gui/*.cpp)
  add_library(quorvane_gui_test_support STATIC ${QUORVANE_GUI_TEST_SUPPORT})
  target_include_directories(quorvane_gui_test_support PUBLIC tests/support/gui)
  target_link_libraries(quorvane_gui_test_support PUBLIC quorvane_gui kestrune_test_support GTest::gtest ${CMAKE_DL_LIBS}
    PkgConfig::X11 PkgConfig::XTST)
  target_compile_definitions(quorvane_gui_test_support PUBLIC
    KESTRUNE_GOLDEN_DIR="${CMAKE_SOURCE_DIR}/tests/golden/gui"
    KESTRUNE_GOLDEN_OUT_DIR="${CMAKE_BINARY_DIR}/golden-out")
  # One ctest entry per program: one Xvfb per program, started by the wrapper.
  file(GLOB_RECURSE QUORVANE_GUI_TESTS CONFIGURE_DEPENDS tests/quorvane/gui/*_test.cpp)
  foreach(src ${QUORVANE_GUI_TESTS})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE quorvane_gui_test_support GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${QUORVANE_XVFB_RUN} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 ENVIRONMENT GTEST_OUTPUT=xml:${KESTRUNE_TEST_RESULTS}/${name}.xml)
  endforeach()
endif()

if(KESTRUNE_BENCH)
  file(GLOB QUORVANE_GUI_BENCHES CONFIGURE_DEPENDS bench/gui/*_bench.cpp)
  foreach(src ${QUORVANE_GUI_BENCHES})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE quorvane_gui benchmark::benchmark benchmark::benchmark_main)
  endforeach()
endif()

if(KESTRUNE_TESTS)
  # The widget gallery: built with the tests, installed nowhere.
  add_executable(qgui_gallery quorvane-library/examples/qgui_gallery.cpp)
  set_target_properties(qgui_gallery PROPERTIES OUTPUT_NAME qgui-gallery)
  target_link_libraries(qgui_gallery PRIVATE quorvane_gui)
  if(TARGET gui_gallery_test)
    add_dependencies(gui_gallery_test qgui_gallery)
    target_compile_definitions(gui_gallery_test PRIVATE QGUI_GALLERY_PATH="$<TARGET_FILE:qgui_gallery>")
  endif()
endif()

if(KESTRUNE_FUZZ)
  # Fuzz targets of the toolkit (fuzz/gui): they need no display.
  file(GLOB QUORVANE_GUI_FUZZ CONFIGURE_DEPENDS fuzz/gui/*_fuzz.cpp)
  foreach(src ${QUORVANE_GUI_FUZZ})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE quorvane_gui)
  endforeach()
endif()
