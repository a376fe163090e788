/* Where the program finds the data it ships: the emoji packs and any fonts
 * put beside it.
 *
 * The folder is looked for beside the running executable, never in the
 * working directory (a program that worked only from one folder would lose
 * its emoji when started from another, and would read whatever fonts and
 * packs that folder held): first "DATA" in the executable's own folder (a
 * build tree, or a folder the program was unpacked to), then the install
 * location that `cmake --install` fills ("../share/kestrune" from the
 * executable's folder with the default layout). User-interface thread
 * only. */
#pragma once

#include <stddef.h>

/* The folder beside the executable. */
#define SHIPPED_DATA_DIR_NAME "DATA"
/* Room for the folder's path. */
#define SHIPPED_DATA_PATH_SIZE 1024

/* The data folder for an executable at exe_path: the first of
 * "<its folder>/DATA" and "<its folder>/<install path>" that is a
 * directory, written to out. 0, or -1 with out emptied (when size allows)
 * when neither is, exe_path is NULL or has no folder, or a path does not
 * fit in size. */
[[nodiscard]] int shipped_data_find(const char *exe_path, char *out, size_t size);

/* The running program's data folder, looked for once (shipped_data_find on
 * /proc/self/exe) and kept; "" when there is none. Never NULL. */
const char *shipped_data_dir(void);

/* Where shipped_data_dir looked, for a message that says why something
 * shipped is missing ("<folder>/DATA or <folder>/../share/kestrune");
 * "beside the program" when the executable's path is unknown. Never NULL. */
const char *shipped_data_places(void);

/* Makes shipped_data_dir give dir (copied; at most SHIPPED_DATA_PATH_SIZE
 * - 1 bytes, a longer one is ignored); NULL looks for the folder again at
 * the next call. Tests use it. */
void shipped_data_set_dir(const char *dir);
