# The Quorvane GUI toolkit as its own static library (quorvane_gui), so that
# the rest of the library and the programs that do not draw stay free of
# Allegro and need no display. Its tests (tests/quorvane/gui) and benchmarks
# (bench/gui) run each program under a private Xvfb server.

pkg_check_modules(ALLEGRO5 REQUIRED IMPORTED_TARGET
  allegro-5 allegro_font-5 allegro_ttf-5 allegro_image-5 allegro_primitives-5 allegro_memfile-5)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)

file(GLOB_RECURSE QUORVANE_GUI_SOURCES CONFIGURE_DEPENDS quorvane-library/src/gui/*.cpp)
add_library(quorvane_gui STATIC ${QUORVANE_GUI_SOURCES})
target_include_directories(quorvane_gui PUBLIC quorvane-library/src/gui)
target_link_libraries(quorvane_gui PUBLIC quorvane PkgConfig::ALLEGRO5 PRIVATE PkgConfig::X11 PkgConfig::CJSON)

# What the window's shell sets up beside the toolkit: audio (voice messages)
# and the native dialogs (the file chooser).
pkg_check_modules(ALLEGRO5_APP REQUIRED IMPORTED_TARGET allegro_audio-5 allegro_acodec-5 allegro_dialog-5)
# The UI kit's JPEG, GIF and WebP readers (Debian's Allegro image addon reads
# no GIF, its WebP reader keeps memory of images that do not decode, and its
# JPEG reader reads past the end of data cut short), and the readers that
# scale a peer's picture while it decodes (PNG row by row).
pkg_check_modules(IMAGE_CODECS REQUIRED IMPORTED_TARGET libgif libwebp libjpeg libpng)
