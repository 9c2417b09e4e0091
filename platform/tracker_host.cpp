// Stands in for Tracker: puts one ref per argument into the "refs" field of a
// message, in the order given, and calls the add-on once with it.
//   tracker-host PATH...
#include "platform/kits.h"

int main(int argc, char** argv)
{
    BMessage selection;
    for (int i = 1; i < argc; i++) {
        entry_ref ref;
        get_ref_for_path(argv[i], &ref);  // an entry that does not exist gives a ref without a path
        selection.AddRef("refs", &ref);
    }
    entry_ref folder;
    get_ref_for_path(".", &folder);
    process_refs(folder, &selection, nullptr);
    return 0;
}
