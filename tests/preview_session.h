// A desktop session of a test's own for the thumbnail services: Quillory
// installed in a temporary prefix with a MIME database there, the prefix the
// session's only data folder, and the session's own home and XDG folders, so
// that nothing installed on the machine plays a part.
#ifndef TESTS_PREVIEW_SESSION_H
#define TESTS_PREVIEW_SESSION_H

#include "tests/test_support.h"

#include <string>

struct preview_session {
    scratch_folder prefix;  // the installation
    scratch_folder folders;  // home, data, config, cache, runtime, and files for the tests' own
};

// Installs what build_folder built into the session's prefix and makes its
// folders: the installation's result (status 0 when all went well).
program_result start_preview_session(preview_session* session, const std::string& cmake,
                                     const std::string& build_folder);

// The session's environment for a program run in it: its folders, the
// prefix's share/ the only data folder, no session bus and no display; it
// runs in the session's folder.
program_options preview_session_options(const preview_session& session);

#endif
