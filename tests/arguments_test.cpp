// The argument forms: a conversion, or the information dialog.
#include "tests/expected_messages.h"
#include "tools/project_builder.h"
#include "tests/quillory_runner.h"

#include <gtest/gtest.h>

namespace {

// The test branches on information_dialog alone. The two conversion outcomes share the same
// checks: no dialog opened and a picture written.
enum outcome { information_dialog, console_conversion, dialog_conversion };

// The arguments are a function, not a fixed list, because the project lies in a scratch folder
// whose path is known once the test loop has made it.
struct argument_case {
    const char* name;
    // The arguments after the program name, given the project's path.
    std::function<std::vector<std::string>(const std::string& project)> arguments;
    outcome expected;
};

// Puts 'b' where the token has 'a' and 'a' anywhere else, so the result has the token's length and
// differs from it in exactly one character. The position must lie inside the token.
std::string token_changed(size_t at)
{
    std::string token = handshake_token;
    token[at] = token[at] == 'a' ? 'b' : 'a';
    return token;
}

const argument_case argument_cases[] = {
    {"no argument", [](const std::string&) { return std::vector<std::string>{}; },
     information_dialog},
    {"a path", [](const std::string& p) { return std::vector<std::string>{p}; }, console_conversion},
    {"a path and the token",
     [](const std::string& p) { return std::vector<std::string>{p, handshake_token}; },
     dialog_conversion},
    {"the token with its first character changed",
     [](const std::string& p) { return std::vector<std::string>{p, token_changed(0)}; },
     information_dialog},
    {"the token with its last character changed",
     [](const std::string& p) { return std::vector<std::string>{p, token_changed(30)}; },
     information_dialog},
    {"the token without its last character",
     [](const std::string& p) {
         // Index 30 is the token's last character, so 30 characters are all but one of its 31. A
         // comparison over the shorter length would wrongly accept this.
         return std::vector<std::string>{p, std::string(handshake_token).substr(0, 30)};
     },
     information_dialog},
    {"the token with a character more",
     [](const std::string& p) {
         // The opposite of the case above: a comparison of the first 31 characters alone would
         // take this for the token.
         return std::vector<std::string>{p, std::string(handshake_token) + "x"};
     },
     information_dialog},
    {"an empty second argument", [](const std::string& p) { return std::vector<std::string>{p, ""}; },
     information_dialog},
    {"a path, the token and one more",
     [](const std::string& p) { return std::vector<std::string>{p, handshake_token, "x"}; },
     information_dialog},
    {"the token, then a path",
     [](const std::string& p) { return std::vector<std::string>{handshake_token, p}; },
     information_dialog},
};

TEST(ArgumentForms, DecideBetweenConversionAndInformation)
{
    for (const argument_case& c : argument_cases) {
        SCOPED_TRACE(c.name);
        // Fresh folders for each case, so that an in.png left by an earlier conversion can't
        // satisfy or break the checks of a later one.
        scratch_folder folder, logs;
        ASSERT_TRUE(write_bytes(folder / "in", build_project(project_layout())));
        quillory_run run = run_quillory(c.arguments(folder / "in"), logs);
        EXPECT_EQ(run.result.out, "");
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(run.result.status, 0);
        if (c.expected == information_dialog) {
            // ASSERT rather than EXPECT, because the next line indexes the first dialog and must
            // not run on an empty list.
            ASSERT_EQ(run.dialogs.size(), 1u);
            EXPECT_EQ(run.dialogs[0].arguments, (std::vector<std::string>{converter_information}));
            EXPECT_FALSE(entry_exists(folder / "in.png")) << "converted anyway";
        } else {
            EXPECT_TRUE(run.dialogs.empty());
            EXPECT_TRUE(entry_exists(folder / "in.png"));
        }
    }
}

TEST(ArgumentForms, OneArgumentIsAlwaysAPathReportedOnTheConsole)
{
    // Neither the token alone nor an empty string gets special treatment as the sole argument:
    // both count as a path that can't be opened, with status 1 and the message on standard output.
    const std::string paths[] = {handshake_token, ""};
    for (const std::string& path : paths) {
        scratch_folder folder, logs;
        program_options options;
        options.folder = folder.path;
        quillory_run run = run_quillory({path}, logs, options);
        EXPECT_EQ(run.result.status, 1) << path;
        EXPECT_EQ(run.result.out, "Couldn't open the file:\n" + path + "\n\n");
        EXPECT_TRUE(run.dialogs.empty());
        EXPECT_TRUE(folder_entries(folder.path).empty());
    }
}

}  // namespace
