// The Tracker add-on: converts every selected entry in a run of its own.
#ifndef ADDON_PROCESS_REFS_H
#define ADDON_PROCESS_REFS_H

#include "platform/kits.h"

// Where the add-on is installed; it starts the Quillory found there.
extern const char installed_path[];

#endif
