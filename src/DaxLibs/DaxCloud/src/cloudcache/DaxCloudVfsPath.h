#ifndef DAX_CLOUD_VFS_PATH_H
#define DAX_CLOUD_VFS_PATH_H

#include "DaxTypes.h"

/// Removes path through the engine's VFS folder objects: one file (asking
/// its parent folder to delete it by name) or, with folder_mode, a folder
/// tree. 0; 11 a path without a parent; 17 a listing that is not complete;
/// else the first error of the engine.
VelmoraError RemoveVfsPath(const char* path, bool folder_mode);

#endif  // DAX_CLOUD_VFS_PATH_H
