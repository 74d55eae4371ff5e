// Folders of the local file system as VFS folder objects (IDaxVfsFolder,
// IDaxVfsFolderExtended): the class factory makes one for an absolute path.
#ifndef DAX_LOCAL_FOLDER_H
#define DAX_LOCAL_FOLDER_H

#include "DaxClassAttributes.h"
#include "DaxInterfaces.h"

/// True for a URL the local folders serve: an absolute path.
bool DaxLocalFolderTakes(const char* url);
/// The folder at attributes.url answering attributes.iid: 0; 52 no such
/// folder; 23 another interface; 12.
VelmoraError DaxCreateLocalFolder(void** out, const DaxClassAttributes& attributes);

#endif
