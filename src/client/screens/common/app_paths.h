/* Where the program keeps its files. User-interface thread only. */
#pragma once

#include <stddef.h>

#include "app_ctx.h"

/* data_dir's result when no path can be made (0 is success). */
#define APP_DATA_DIR_NONE (-2)

/* The data directory into out (size bytes): --data when given, else
 * $XDG_DATA_HOME/kestrune when that is absolute, else
 * ~/.local/share/kestrune; missing directories are created with mode 0700.
 * 0 with the path, APP_DATA_DIR_NONE when no path can be made,
 * it does not fit, or app or out is NULL (out emptied when it can be). A
 * directory that cannot be created is not reported: the files in it then
 * fail. */
int data_dir(const app_ctx *app, char *out, size_t size);
