// Writes the fuzzers' seed corpus into a folder:
//   make-seeds FOLDER
#include "tools/project_builder.h"

#include <cstdio>
#include <string>

// Starts from five default layouts, keeps one as it is and changes fields in the others, then
// builds each into bytes and writes it under its seed's name.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-seeds FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    project_layout worked, not_a_project, too_many_layers, corrupted, opaque;
    not_a_project.identification[5] = 0;
    too_many_layers.layer_count = 2;
    corrupted.layer_height = 7;
    opaque.width = 4;
    opaque.height = 3;
    // 4 x 3 pixels at 4 bytes each make 48, so this count must follow the width and height.
    opaque.pixels.assign(48, 0xFF);
    opaque.opacity_bits = float_bits(1.0f);
    const std::pair<const char*, const project_layout*> seeds[] = {
        {"worked-layout", &worked},
        {"not-a-project", &not_a_project},
        {"too-many-layers", &too_many_layers},
        {"corrupted", &corrupted},
        {"opaque-4x3", &opaque},
    };
    for (const auto& seed : seeds) {
        // The first failed write ends the run with 1; seeds already written stay in the folder.
        if (!write_bytes(folder + "/" + seed.first, build_project(*seed.second))) {
            std::fprintf(stderr, "make-seeds: cannot write %s/%s\n", folder.c_str(), seed.first);
            return 1;
        }
    }
    return 0;
}
