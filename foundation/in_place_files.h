// The real files of an image that an in-place operation changes.
//
// Links: a symbolic link to an image is followed, so that the operation makes its temporary
// files and keeps the replaced file ("_del") beside the file the link leads to and replaces that
// file: the link stays a link and leads to the new image. A file with more than one hard link is
// never replaced: the new file would take one name and leave the other names with the old bytes.
// Write protection: a file that may not be written (no write permission, a read-only mount) is
// never replaced either. Both are refused before anything is written, with DISK_ERR_REFUSED and a
// reason naming the file (Refusal_Get). The new file takes the mode and, where this process may
// give it, the owner of the file it replaces.
#pragma once

#include <cstddef>

// Writes into `out` (capacity bytes) the path of the file that `path` names: when the last part
// of `path` is a symbolic link, the resolved path of the file it leads to (links followed to the
// end); else `path` itself. A link that leads to no file gives `path` itself. False when the
// result does not fit.
bool InPlace_RealFile(const char* path, char* out, size_t capacity);

// Whether the existing file at `path` may be replaced or written by an in-place operation.
// DISK_OK (also for a missing file); DISK_ERR_REFUSED with the reason recorded when
// - it has hard links other than the second names that this program's own killed commits leave
//   beside it (its name with "_del", "_TEMP" or "_temp" and digits appended, or the name it has
//   with such an ending taken off), or
// - it is write-protected: no write permission for anybody (root included), or none for this
//   user, or a read-only file system.
int InPlace_CheckReplaceable(const char* path);

// Whether the last part of `path` is a symbolic link that leads to a file in another folder.
bool InPlace_LinksElsewhere(const char* path);

// Gives the new file open as `fd` the permission bits and, where this process may (best effort),
// the owner and group of the file at `modelPath`; nothing when that file does not exist.
void InPlace_KeepMode(int fd, const char* modelPath);

// Records a reason made at run time (a copy is kept for the life of the program) and returns
// `code`, as Refusal_RecordAs does.
int InPlace_RecordReason(int code, const char* text);
