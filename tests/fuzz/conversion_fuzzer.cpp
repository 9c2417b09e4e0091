// Fuzzes a whole conversion run on a file in a folder of its own, with the
// console messages sent to a discarded stream. A run that fails must leave
// nothing beside the input; a run that succeeds must leave the PNG.
#include "message/message.h"
#include "convert/convert.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string input_path, output_path;

bool exists(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char folder[] = "/tmp/quillory-fuzz-XXXXXX";
    if (!mkdtemp(folder) || !freopen("/dev/null", "w", stdout))
        abort();
    input_path = std::string(folder) + "/in";
    output_path = input_path + ".png";
    commandline = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    unlink(output_path.c_str());
    FILE* input = fopen(input_path.c_str(), "wb");
    if (!input || fwrite(data, 1, size, input) != size || fclose(input) != 0)
        abort();
    const int result = convert_artpaint_file(input_path.c_str());
    if ((result == 0) != exists(output_path) || (result != 0 && result != 1))
        __builtin_trap();
    unlink(output_path.c_str());
    return 0;
}
