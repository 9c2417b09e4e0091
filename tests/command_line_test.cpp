// The add-on's command line: the quoted path, the token and their bounds.
#include "addon/command_line.h"
#include "addon/handshake.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char program[] = "/boot/home/config/add-ons/Tracker/Quillory";
const char* const token = handshake_token;
const size_t prefix = sizeof program - 1 + 2;  // the program, a space and a quote

std::string line_for(const std::string& path, const char* start = program)
{
    char line[command_line_size];
    build_command_line(line, start, path.c_str(), token);
    return line;
}

struct line_case {
    const char* name;
    std::string path;
    std::string quoted;  // what must stand between the quotes
};

const line_case line_cases[] = {
    {"plain path", "/home/user/picture", "/home/user/picture"},
    {"backslash", "a\\b", "a\\\\b"},
    {"double quote", "a\"b", "a\\\"b"},
    {"dollar sign", "a$HOME", "a\\$HOME"},
    {"backquote", "a`id`", "a\\`id\\`"},
    {"command substitution", "$(touch x)", "\\$(touch x)"},
    {"other bytes unchanged", "a b\nc\td'e!*~;&|<>\xff", "a b\nc\td'e!*~;&|<>\xff"},
    {"cut after 8000 bytes", std::string(9000, 'a'), std::string(8001 - prefix, 'a')},
    {"escape pair kept whole at the cut", std::string(7999 - prefix, 'a') + "$" + "bbbb",
     std::string(7999 - prefix, 'a') + "\\$"},
    {"escape pair after a full line", std::string(8000 - prefix, 'a') + "\"" + "bbbb",
     std::string(8000 - prefix, 'a') + "\\\""},
};

TEST(CommandLine, QuotesThePathAndAppendsTheToken)
{
    for (const line_case& c : line_cases)
        EXPECT_EQ(line_for(c.path), std::string(program) + " \"" + c.quoted + "\" " + token)
            << c.name;
}

TEST(CommandLine, ProgramBoundedTo3900Bytes)
{
    const std::string long_program(5000, 'p');
    EXPECT_EQ(line_for("x", long_program.c_str()),
              std::string(3900, 'p') + " \"x\" " + token);
}

// The line run by the shell with a printer in the program's place gives each
// argument ended by a NUL.
std::string arguments_through_shell(const std::string& path)
{
    char line[command_line_size];
    build_command_line(line, "printf '%s\\0'", path.c_str(), token);
    FILE* shell = popen(line, "r");
    std::string arguments;
    int byte;
    while ((byte = fgetc(shell)) != EOF)
        arguments += (char)byte;
    pclose(shell);
    return arguments;
}

TEST(CommandLine, ShellGivesThePathByteForByteAndTheToken)
{
    const std::string paths[] = {
        "/home/user/picture", "a\\b", "a\"b", "a$HOME", "a`id`", "$(touch x)", "\\\n",
        "a b\nc\td'e!*~;&|<>\xff", "ends with a backslash\\", "\"$`\\",
    };
    for (const std::string& path : paths)
        EXPECT_EQ(arguments_through_shell(path), path + '\0' + token + '\0') << path;

    // The printer takes 15 bytes before the path, so the line passes 8000
    // bytes with the dollar sign's escape pair.
    const std::string a_run(7980, 'a');
    EXPECT_EQ(arguments_through_shell(a_run + "`x`$y\\z\""), a_run + "`x`$" + '\0' + token + '\0');
}

}  // namespace
