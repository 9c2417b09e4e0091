// The expected texts' making: a format filled with a path, a warning's arguments.
#include "tests/expected_messages.h"

#include <cstdio>

std::string expected_message(const char* format, const std::string& path)
{
    char text[4096];
    snprintf(text, sizeof text, format, path.c_str());
    return text;
}

std::vector<std::string> warning(const std::string& text)
{
    return {"--warning", text};
}
