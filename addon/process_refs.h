// The Tracker add-on: converts every selected entry in a run of its own.
#ifndef ADDON_PROCESS_REFS_H
#define ADDON_PROCESS_REFS_H

#include "platform/kits.h"

extern const char installed_path[];

// Called by Tracker with the selection in the field "refs" of message.
extern "C" void process_refs(entry_ref directory, BMessage* message, void* reserved);

#endif
