/* Removing a directory tree without ever leaving it: every directory is
 * entered through a descriptor opened relative to its parent without
 * following a link, a symbolic link is removed as a name (never followed),
 * and a directory of another file system mounted inside the tree is not
 * entered. Entries are counted, not reported one by one: the result is the
 * number of entries that could not be removed (0 when everything went).
 * Any thread; the caller keeps others from writing into the tree. */
#pragma once

/* Removes every entry inside the open directory dirfd, sub-directories
 * included (dirfd itself stays, and stays open). Entries that vanish
 * meanwhile count as removed. 0 when the directory is empty afterwards,
 * else the number of entries left; 1 for a descriptor that is not a
 * directory. Directories nested deeper than 128 levels are left (counted). */
int empty_dir_at(int dirfd);

/* Removes path and, when it is a directory (not a link to one), everything
 * under it. A final symbolic link is removed itself; trailing slashes do not
 * make it followed. 0 when nothing is left (also when path does not exist);
 * otherwise the number of entries left, each directory that stays counted
 * once besides its remaining content; 1 for a NULL or empty path or a path
 * that cannot be examined. */
int remove_dir_tree(const char *path);
