# The two emoji packs the window installs ("emoji-pack" and "emoji-noto"),
# made by scripts/emoji_packs.py from Debian's files: the pictures of Noto
# Color Emoji (fonts-noto-color-emoji) and the names, categories and keywords
# of Unicode's emoji data (unicode-data) and CLDR's annotations
# (unicode-cldr-core), with Debian's python3-fonttools and python3-pil:
# "emoji-noto" every emoji, "emoji-pack" (the seed of each account's own
# pack) the popular ones. The packs are written into DATA/ beside the
# program in the build tree (KESTRUNE_DATA_DIR), where it finds them from any
# working directory, and `cmake --install` copies them with it; the
# repository holds none of these files. They are made again only when the
# script or one of its inputs changes.
option(KESTRUNE_EMOJI_PACKS "Build the shipped emoji packs into DATA/" ON)

set(KESTRUNE_EMOJI_FONT /usr/share/fonts/truetype/noto/NotoColorEmoji.ttf CACHE FILEPATH
    "Noto Color Emoji, the emoji packs' pictures")
set(KESTRUNE_EMOJI_TEST /usr/share/unicode/emoji/emoji-test.txt CACHE FILEPATH
    "Unicode's emoji-test.txt, the emoji packs' entries")
set(KESTRUNE_EMOJI_ANNOTATIONS /usr/share/unicode/cldr/common/annotations/en.xml
    /usr/share/unicode/cldr/common/annotationsDerived/en.xml CACHE STRING
    "CLDR's English emoji annotations, the emoji packs' keywords")
set(KESTRUNE_EMOJI_PACKS_DIR ${KESTRUNE_DATA_DIR})

set(KESTRUNE_EMOJI_PACKS_BUILT OFF)
if(KESTRUNE_EMOJI_PACKS)
  # Debian's python3, whose modules install-deps.sh installs, before any
  # other python3 on the PATH.
  if(NOT KESTRUNE_EMOJI_PYTHON)
    foreach(candidate /usr/bin/python3 python3)
      execute_process(COMMAND ${candidate} -c "import fontTools.ttLib, PIL.Image"
                      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
      if(rc EQUAL 0)
        set(KESTRUNE_EMOJI_PYTHON ${candidate} CACHE FILEPATH "python3 with fontTools and PIL for the emoji packs")
        break()
      endif()
    endforeach()
  endif()
  set(missing)
  if(NOT KESTRUNE_EMOJI_PYTHON)
    list(APPEND missing "python3 with fontTools and PIL (python3-fonttools, python3-pil)")
  endif()
  foreach(input ${KESTRUNE_EMOJI_FONT} ${KESTRUNE_EMOJI_TEST} ${KESTRUNE_EMOJI_ANNOTATIONS})
    if(NOT EXISTS ${input})
      list(APPEND missing ${input})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing_text)
    message(WARNING "No emoji packs (scripts/install-deps.sh installs what they need); missing: ${missing_text}")
  else()
    set(KESTRUNE_EMOJI_PACKS_BUILT ON)
    set(KESTRUNE_EMOJI_PACKS_COMMAND ${KESTRUNE_EMOJI_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/emoji_packs.py
        --font ${KESTRUNE_EMOJI_FONT} --emoji-test ${KESTRUNE_EMOJI_TEST})
    foreach(file ${KESTRUNE_EMOJI_ANNOTATIONS})
      list(APPEND KESTRUNE_EMOJI_PACKS_COMMAND --annotations ${file})
    endforeach()
    set(outputs)
    foreach(pack emoji-pack emoji-noto)
      list(APPEND outputs ${KESTRUNE_EMOJI_PACKS_DIR}/${pack}/pack ${KESTRUNE_EMOJI_PACKS_DIR}/${pack}/sequences)
    endforeach()
    add_custom_command(OUTPUT ${outputs}
      COMMAND ${KESTRUNE_EMOJI_PACKS_COMMAND} --out ${KESTRUNE_EMOJI_PACKS_DIR}
      DEPENDS ${CMAKE_SOURCE_DIR}/scripts/emoji_packs.py ${KESTRUNE_EMOJI_FONT} ${KESTRUNE_EMOJI_TEST}
              ${KESTRUNE_EMOJI_ANNOTATIONS}
      COMMENT "Emoji packs from Noto Color Emoji and Unicode's emoji data"
      VERBATIM)
    add_custom_target(kestrune_emoji_packs ALL DEPENDS ${outputs})
    # ./build.sh run builds only the program: the packs come with it.
    add_dependencies(kestrune kestrune_emoji_packs)
  endif()
endif()

# Their test reads the packs in the build tree and makes them once more to
# compare the bytes.
if(KESTRUNE_EMOJI_PACKS_BUILT AND TARGET emoji_packs_test)
  string(JOIN "|" command_text ${KESTRUNE_EMOJI_PACKS_COMMAND})
  target_compile_definitions(emoji_packs_test PRIVATE KESTRUNE_EMOJI_PACKS_DIR="${KESTRUNE_EMOJI_PACKS_DIR}"
    KESTRUNE_EMOJI_PACKS_COMMAND="${command_text}")
  add_dependencies(emoji_packs_test kestrune_emoji_packs)
endif()

# The installed program finds what it ships: installed into a temporary
# prefix and started from another folder, its self-test draws from the
# installed pack.
if(KESTRUNE_EMOJI_PACKS_BUILT AND KESTRUNE_TESTS)
  add_test(NAME install_layout
           COMMAND ${CMAKE_SOURCE_DIR}/tests/support/gui/run_with_xvfb.sh
                   ${CMAKE_SOURCE_DIR}/tests/client/install_test.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR})
  set_tests_properties(install_layout PROPERTIES TIMEOUT 600)
endif()
